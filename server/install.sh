#!/bin/bash
# Quillmoor server installer: installs or updates the Quillmoor engine on a Debian or Ubuntu
# server with systemd and runs both bots as services behind one HTTPS address (Caddy).
# Run as root by the desktop program over SSH:  bash install.sh --site <host> [--import]
#
# What it prints for the desktop program (everything else is progress for the install log):
#   QUILLMOOR_SERVICES_STOPPED / QUILLMOOR_SERVICES_STARTED   right after stopping / starting the bots
#   QUILLMOOR_URL= QUILLMOOR_TOKEN= QUILLMOOR_HTTPS= QUILLMOOR_CERT=   the address, the token and TLS
#   ERROR: <message>                                            a failure; the exit status is then 1
# Before it changes anything it checks the platform; an update that fails after the bots were
# stopped puts the previous program back and starts it again, and a failed first install
# leaves neither the marker nor any imported file behind. One install runs at a time: a second
# one waits for the first (it may still be running after the desktop's connection dropped).
# $DATA/.installed marks a server whose bots were started by an install; with both services
# disabled (the bots were moved back) an import replaces their state, whose old files are kept
# as <name>.moved-back-<UTC time>.
#
# Optional settings in /etc/quillmoor/install.conf (KEY=VALUE lines): HTTPS_PORT (443),
# PAPER_PORT (8798), LIVE_PORT (8797), BIND_ADDRESS (all addresses).
set -uo pipefail
umask 022
# The desktop may go away mid-install (it was closed, the network dropped): finish the work
# anyway rather than stop half-way, and keep going when nobody reads the output any more.
trap '' HUP PIPE
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
APP_ROOT=/opt/quillmoor
CURRENT=$APP_ROOT/app
PREVIOUS=$APP_ROOT/app.previous
STAGED=$APP_ROOT/app.new
HOME_DIR=/home/quillmoor
DATA=$HOME_DIR/data
SETTINGS=$HOME_DIR/.quillmoor
CONF_DIR=/etc/quillmoor
TLS_DIR=$CONF_DIR/tls
UNIT_DIR=/etc/systemd/system
CADDYFILE=/etc/caddy/Caddyfile
SERVICES=(quillmoor-paper quillmoor-live)
IMPORTABLE=(state_paper.db state_live.db candles.db)
MARKER=$DATA/.installed
LOCK=/run/quillmoor-install.lock

say() { printf '%s\n' "$*" 2>/dev/null || true; }
step() { say "==> $*"; }
sub() { say "    $*"; }

# --- state of the run, for putting things back -------------------------------------------
stopped_services=()   # services that ran before and were stopped by this run
swapped=0             # the previous program was moved to $PREVIOUS
units_saved=0         # the previous unit files were saved beside themselves
started=0             # this run started the services
imported=()           # files the import put in place
set_aside=()          # files the import renamed to "$aside_suffix", to put back on a failure
aside_suffix=""
had_marker=0          # the marker was there before this run
key_aside=""          # the exchange key that an imported one replaced

# Services never inherit the install lock (a systemctl that runs them itself would pass it on).
systemctl() { command systemctl "$@" 9>&-; }
bots_enabled() {
  systemctl is-enabled --quiet quillmoor-live >/dev/null 2>&1 || systemctl is-enabled --quiet quillmoor-paper >/dev/null 2>&1
}

rollback() {
  [ ${#stopped_services[@]} -eq 0 ] && [ "$swapped" = 0 ] && [ "$started" = 0 ] && [ ${#imported[@]} -eq 0 ] &&
    [ ${#set_aside[@]} -eq 0 ] && [ -z "$key_aside" ] && return 0
  step "Putting the previous state back"
  local s f
  for s in "${SERVICES[@]}"; do systemctl stop "$s" >/dev/null 2>&1; done
  # Nothing of a failed import stays for a later run to take for the bots' state.
  [ "$had_marker" = 0 ] && rm -f "$MARKER"
  for f in "${imported[@]}"; do rm -f "$f"; done
  for f in "${set_aside[@]}"; do mv -f "$f$aside_suffix" "$f"; done
  [ -n "$key_aside" ] && mv -f "$key_aside" "$SETTINGS/credentials.json"
  [ ${#imported[@]} -gt 0 ] && sub "the imported files are removed"
  if [ "$swapped" = 0 ] && [ "$started" = 1 ]; then
    # A first install whose bots did not come up: leave nothing half-running.
    systemctl disable "${SERVICES[@]}" >/dev/null 2>&1
    sub "the new bots are stopped"
  fi
  if [ "$swapped" = 1 ] && [ -d "$PREVIOUS" ]; then
    rm -rf "$CURRENT" && mv "$PREVIOUS" "$CURRENT" && sub "previous program restored"
  fi
  if [ "$units_saved" = 1 ]; then
    for s in "${SERVICES[@]}"; do
      if [ -f "$UNIT_DIR/$s.service.previous" ]; then
        mv -f "$UNIT_DIR/$s.service.previous" "$UNIT_DIR/$s.service"
      fi
    done
    systemctl daemon-reload >/dev/null 2>&1
  fi
  if [ ${#stopped_services[@]} -gt 0 ]; then
    if systemctl start "${stopped_services[@]}" >/dev/null 2>&1; then
      say "QUILLMOOR_SERVICES_STARTED"
      sub "the bots run again on the previous version"
    else
      sub "the previous version did not start again: see journalctl -u quillmoor-live"
    fi
  fi
}

# Ends the run with a failure: puts back what this run changed, then the ERROR line last.
fail() {
  rollback
  say "ERROR: $*"
  exit 1
}

# --- arguments ---------------------------------------------------------------------------
SITE=""
IMPORT=0
while [ $# -gt 0 ]; do
  case "$1" in
    --site) [ $# -ge 2 ] || fail "--site needs the server's address"; SITE=$2; shift 2 ;;
    --import) IMPORT=1; shift ;;
    *) fail "unknown option '$1'" ;;
  esac
done
if [ -z "$SITE" ] || [[ ! "$SITE" =~ ^[A-Za-z0-9][A-Za-z0-9.-]*$ ]]; then
  fail "'$SITE' isn't a server address this installer can use."
fi

# --- one install at a time -----------------------------------------------------------------
exec 9>>"$LOCK" || fail "Couldn't open $LOCK."
if ! flock -n 9; then
  step "Waiting for an earlier install on this server to finish (up to 5 minutes)"
  flock -w 300 9 || fail "An earlier install is still running on this server. Try again in a few minutes."
fi
[ -e "$MARKER" ] && had_marker=1
if [ "$IMPORT" = 1 ] && bots_enabled; then
  # An earlier install (say one whose connection dropped) finished meanwhile: its bots and
  # their state stay.
  sub "this server already has Quillmoor — updating the program only"
  IMPORT=0
fi
# A public domain name gets a public certificate through Caddy; a bare IP address (or a
# name without a dot, which no public authority certifies) gets one made here.
self_signed=1
san="DNS:$SITE"
if [[ "$SITE" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  san="IP:$SITE"
elif [[ "$SITE" == *.* ]]; then
  self_signed=0
fi

# --- settings ----------------------------------------------------------------------------
HTTPS_PORT=443
PAPER_PORT=8798
LIVE_PORT=8797
BIND_ADDRESS=""
if [ -f "$CONF_DIR/install.conf" ]; then
  while IFS='=' read -r key value; do
    key=${key//[[:space:]]/}
    value=${value//[[:space:]]/}
    case "$key" in
      ''|'#'*) ;;
      HTTPS_PORT|PAPER_PORT|LIVE_PORT)
        [[ "$value" =~ ^[0-9]{1,5}$ ]] && [ "$value" -ge 1 ] && [ "$value" -le 65535 ] ||
          fail "$CONF_DIR/install.conf: $key must be a port number"
        printf -v "$key" '%s' "$value" ;;
      BIND_ADDRESS)
        [[ "$value" =~ ^[0-9.]*$ ]] || fail "$CONF_DIR/install.conf: BIND_ADDRESS must be an IPv4 address"
        BIND_ADDRESS=$value ;;
      *) sub "ignoring unknown setting $key in $CONF_DIR/install.conf" ;;
    esac
  done < "$CONF_DIR/install.conf"
fi

# --- checks: nothing is changed before these pass ----------------------------------------
step "Checking the server"
[ "$(id -u)" = 0 ] || fail "The installer has to run as root. Connect as root (the address root@$SITE)."
[ "$(uname -s)" = Linux ] && [ "$(uname -m)" = x86_64 ] ||
  fail "This server is $(uname -s) on $(uname -m); Quillmoor needs 64-bit Linux on Intel or AMD (x86-64)."
{ [ -d /run/systemd/system ] && command -v systemctl >/dev/null; } ||
  fail "This server doesn't run systemd, which Quillmoor needs to keep the bots running."
os_ids=""
if [ -r /etc/os-release ]; then
  os_ids=$( . /etc/os-release; printf '%s %s' "${ID:-}" "${ID_LIKE:-}")
fi
[[ " $os_ids " == *" debian "* || " $os_ids " == *" ubuntu "* ]] && command -v apt-get >/dev/null ||
  fail "Quillmoor installs on Debian or Ubuntu; this server runs '${os_ids:-an unknown system}'."
for f in app/quillmoor-engine app/presets.json app/webui/index.html app/VERSION \
         quillmoor-engine.service.in Caddyfile.in; do
  [ -e "$HERE/$f" ] || fail "The upload is incomplete: $f is missing. Try the install again."
done
VERSION_TEXT=$(head -c 64 "$HERE/app/VERSION" | tr -cd 'A-Za-z0-9.+~-')
chmod 0755 "$HERE/app/quillmoor-engine"
if ! run_out=$("$HERE/app/quillmoor-engine" --help 2>&1 >/dev/null); then
  fail "The Quillmoor program doesn't run on this server: $(printf '%s' "$run_out" | head -n 1)"
fi
needed=()
command -v caddy >/dev/null || needed+=(caddy)
command -v openssl >/dev/null || needed+=(openssl)
has_candidate() {
  local candidate
  candidate=$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}
for p in "${needed[@]}"; do
  if ! has_candidate "$p"; then
    # A fresh server may not have read its package lists yet.
    apt-get update -q >/dev/null 2>&1 9>&-
    has_candidate "$p" ||
      fail "The package $p isn't available from this server's package sources (on Ubuntu, enable 'universe')."
  fi
done
sub "x86-64 Linux with systemd, program version ${VERSION_TEXT:-unknown}"

# --- from here on the server is changed --------------------------------------------------
if [ ${#needed[@]} -gt 0 ]; then
  step "Installing ${needed[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${needed[@]}" >/dev/null 2>&1 9>&- ||
    fail "Couldn't install ${needed[*]} with apt-get."
fi

if ! id -u quillmoor >/dev/null 2>&1; then
  step "Creating the user quillmoor"
  useradd --system --user-group --create-home --home-dir "$HOME_DIR" --shell /usr/sbin/nologin quillmoor ||
    fail "Couldn't create the user quillmoor."
fi

step "Unpacking the program"
mkdir -p "$APP_ROOT" && chmod 0755 "$APP_ROOT" || fail "Couldn't create $APP_ROOT."
rm -rf "$STAGED"
cp -R "$HERE/app" "$STAGED" && chown -R root:root "$STAGED" && chmod -R u+rwX,go+rX,go-w "$STAGED" ||
  fail "Couldn't copy the program to $APP_ROOT."

for s in "${SERVICES[@]}"; do
  if systemctl is-active --quiet "$s"; then
    systemctl stop "$s" || fail "Couldn't stop $s."
    stopped_services+=("$s")
  fi
done
if [ ${#stopped_services[@]} -gt 0 ]; then
  say "QUILLMOOR_SERVICES_STOPPED"
  sub "stopped ${stopped_services[*]}"
fi

if [ -d "$CURRENT" ]; then
  rm -rf "$PREVIOUS"
  mv "$CURRENT" "$PREVIOUS" || fail "Couldn't set the previous program aside."
  swapped=1
fi
mv "$STAGED" "$CURRENT" || fail "Couldn't put the new program in place."

step "Preparing the bots' folders"
install -d -o quillmoor -g quillmoor -m 0700 "$HOME_DIR" "$DATA" "$SETTINGS" ||
  fail "Couldn't prepare $DATA."

if [ "$IMPORT" = 1 ]; then
  step "Importing the bots from your computer"
  [ -d "$HERE/import" ] || fail "The upload has no import folder."
  # Anything already here is kept aside, never overwritten: the state of bots moved back from
  # here as dated copies, leftovers of anything else as .bak-<seconds>.
  if [ "$had_marker" = 1 ]; then
    aside_suffix=".moved-back-$(date -u +%Y%m%dT%H%M%SZ)"
  else
    aside_suffix=".bak-$(date +%s)"
  fi
  # Each file is copied under a temporary name and renamed into place, so a failure (a full
  # disk) never leaves a truncated file under a name a bot would open.
  put_in_place() {  # source, target
    local tmp="$2.importing"
    if install -o quillmoor -g quillmoor -m 0600 "$1" "$tmp" 2>/dev/null && mv -f "$tmp" "$2"; then
      imported+=("$2")
      return 0
    fi
    rm -f "$tmp"
    return 1
  }
  for db in "${IMPORTABLE[@]}"; do
    [ -f "$HERE/import/$db" ] || continue
    for suffix in "" -wal -shm; do
      [ -e "$DATA/$db$suffix" ] || continue
      mv "$DATA/$db$suffix" "$DATA/$db$suffix$aside_suffix" || fail "Couldn't set the server's $db$suffix aside."
      set_aside+=("$DATA/$db$suffix")
    done
    for suffix in "" -wal -shm; do
      [ -f "$HERE/import/$db$suffix" ] || continue
      put_in_place "$HERE/import/$db$suffix" "$DATA/$db$suffix" || fail "Couldn't import $db$suffix."
    done
    sub "$db"
  done
  if [ -f "$HERE/import/credentials.json" ]; then
    if [ -e "$SETTINGS/credentials.json" ]; then
      key_aside="$SETTINGS/credentials.json.previous"
      mv -f "$SETTINGS/credentials.json" "$key_aside" || fail "Couldn't set the server's exchange key aside."
    fi
    put_in_place "$HERE/import/credentials.json" "$SETTINGS/credentials.json" || fail "Couldn't import the exchange key."
    sub "exchange key"
  fi
fi

step "Setting the access token"
TOKEN=""
[ -f "$SETTINGS/api_token" ] && TOKEN=$(head -n 1 "$SETTINGS/api_token" | tr -d '[:space:]')
if [ -z "$TOKEN" ]; then
  TOKEN=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')
  [ -n "$TOKEN" ] || fail "Couldn't make an access token."
  sub "new token"
else
  sub "keeping the token (links to this server keep working)"
fi
printf '%s\n' "$TOKEN" > "$SETTINGS/api_token.tmp" &&
  chown quillmoor:quillmoor "$SETTINGS/api_token.tmp" && chmod 0600 "$SETTINGS/api_token.tmp" &&
  mv -f "$SETTINGS/api_token.tmp" "$SETTINGS/api_token" || fail "Couldn't write the access token."
[ -f "$SETTINGS/credentials.json" ] && chown quillmoor:quillmoor "$SETTINGS/credentials.json" &&
  chmod 0600 "$SETTINGS/credentials.json"

step "Setting up the services"
for s in "${SERVICES[@]}"; do
  [ -f "$UNIT_DIR/$s.service" ] && cp -p "$UNIT_DIR/$s.service" "$UNIT_DIR/$s.service.previous"
done
units_saved=1
write_unit() {  # mode word, port, extra arguments
  local word=simulation
  [ "$1" = live ] && word=live
  sed -e "s/@MODE@/$1/g" -e "s/@MODE_WORD@/$word/g" -e "s/@PORT@/$2/g" -e "s/@EXTRA@/$3/g" \
    "$HERE/quillmoor-engine.service.in" > "$UNIT_DIR/quillmoor-$1.service.tmp" &&
    mv -f "$UNIT_DIR/quillmoor-$1.service.tmp" "$UNIT_DIR/quillmoor-$1.service"
}
write_unit paper "$PAPER_PORT" "" && write_unit live "$LIVE_PORT" " --confirm-live" ||
  fail "Couldn't write the service definitions."
systemctl daemon-reload || fail "systemctl daemon-reload failed."

step "Setting up HTTPS"
caddy_group=root
getent group caddy >/dev/null && caddy_group=caddy
CERT_LINE=""
if [ "$self_signed" = 1 ]; then
  install -d -o root -g "$caddy_group" -m 0750 "$CONF_DIR" "$TLS_DIR" || fail "Couldn't create $TLS_DIR."
  # The certificate is kept across updates (the desktop trusts exactly this one) unless it
  # was made for another address.
  check=-checkhost
  [ "${san%%:*}" = IP ] && check=-checkip
  if ! openssl x509 -in "$TLS_DIR/cert.pem" -noout "$check" "$SITE" 2>/dev/null | grep -q 'does match' ||
     [ ! -s "$TLS_DIR/key.pem" ]; then
    (umask 077
     openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
       -subj "/CN=$SITE" -addext "subjectAltName=$san" \
       -keyout "$TLS_DIR/key.pem.tmp" -out "$TLS_DIR/cert.pem.tmp" >/dev/null 2>&1) ||
      fail "Couldn't make the server's certificate."
    mv -f "$TLS_DIR/key.pem.tmp" "$TLS_DIR/key.pem" && mv -f "$TLS_DIR/cert.pem.tmp" "$TLS_DIR/cert.pem" ||
      fail "Couldn't store the server's certificate."
    sub "made a certificate for $SITE"
  else
    sub "keeping the certificate for $SITE"
  fi
  chown root:"$caddy_group" "$TLS_DIR/key.pem" "$TLS_DIR/cert.pem" && chmod 0640 "$TLS_DIR/key.pem" &&
    chmod 0644 "$TLS_DIR/cert.pem" || fail "Couldn't protect the server's certificate."
  CERT_LINE=$(openssl x509 -in "$TLS_DIR/cert.pem" -outform DER | base64 | tr -d '\n')
  [ -n "$CERT_LINE" ] || fail "Couldn't read the server's certificate."
fi

site_address="https://$SITE"
[ "$HTTPS_PORT" != 443 ] && site_address="$site_address:$HTTPS_PORT"
global=""
site_options=""
if [ "$self_signed" = 1 ]; then
  # No plain-http listener at all: the token never travels unencrypted.
  global=$'\tauto_https disable_redirects\n'"	default_sni $SITE"$'\n'
  site_options="	tls $TLS_DIR/cert.pem $TLS_DIR/key.pem"$'\n'
fi
[ -n "$BIND_ADDRESS" ] && site_options="$site_options	bind $BIND_ADDRESS"$'\n'
mkdir -p "$(dirname "$CADDYFILE")" || fail "Couldn't create $(dirname "$CADDYFILE")."
if [ -f "$CADDYFILE" ] && ! grep -q 'Written by the Quillmoor installer' "$CADDYFILE" &&
   [ ! -e "$CADDYFILE.before-quillmoor" ]; then
  cp -p "$CADDYFILE" "$CADDYFILE.before-quillmoor"
  sub "the earlier Caddyfile is kept as $CADDYFILE.before-quillmoor"
fi
caddy_text=$(cat "$HERE/Caddyfile.in")
caddy_text=${caddy_text//@GLOBAL@/$global}
caddy_text=${caddy_text//@SITE_ADDRESS@/$site_address}
caddy_text=${caddy_text//@SITE_OPTIONS@/$site_options}
caddy_text=${caddy_text//@PAPER_PORT@/$PAPER_PORT}
caddy_text=${caddy_text//@LIVE_PORT@/$LIVE_PORT}
printf '%s\n' "$caddy_text" > "$CADDYFILE.tmp" && mv -f "$CADDYFILE.tmp" "$CADDYFILE" ||
  fail "Couldn't write $CADDYFILE."
caddy validate --adapter caddyfile --config "$CADDYFILE" >/dev/null 2>&1 || fail "Caddy refused the new configuration."
systemctl enable caddy >/dev/null 2>&1
systemctl restart caddy || fail "Couldn't start Caddy."
if command -v ufw >/dev/null && ufw status 2>/dev/null | grep -q '^Status: active'; then
  ufw allow "$HTTPS_PORT/tcp" >/dev/null 2>&1 && sub "the firewall lets HTTPS in"
  [ "$self_signed" = 0 ] && ufw allow 80/tcp >/dev/null 2>&1  # Caddy's certificate challenge
fi

step "Starting the bots"
started=1
systemctl enable --now "${SERVICES[@]}" || fail "Couldn't start the bots."

# Answers on the engine's public route list, without curl: bash's own TCP connection.
engine_answers() {
  local reply
  reply=$({ exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 &&
            timeout 5 head -n 1 <&3; } 2>/dev/null)
  [[ "$reply" == "HTTP/1."*" 200"* ]]
}
wait_for() {  # service, port
  local tries=0 down=0
  while [ $tries -lt 120 ]; do
    engine_answers "$2" && return 0
    if systemctl is-active --quiet "$1"; then down=0; else down=$((down + 1)); fi
    [ $down -ge 3 ] && return 1
    sleep 1
    tries=$((tries + 1))
  done
  return 1
}
wait_for quillmoor-paper "$PAPER_PORT" || fail "The simulation bot didn't start on the new version (journalctl -u quillmoor-paper shows why)."
wait_for quillmoor-live "$LIVE_PORT" || fail "The live bot didn't start on the new version (journalctl -u quillmoor-live shows why)."
if [ "$had_marker" = 0 ]; then
  : > "$MARKER" || fail "Couldn't write $MARKER."
fi
say "QUILLMOOR_SERVICES_STARTED"
sub "both bots answer"
[ -n "$key_aside" ] && rm -f "$key_aside"
key_aside=""

for s in "${SERVICES[@]}"; do rm -f "$UNIT_DIR/$s.service.previous"; done
printf '%s\n' "${VERSION_TEXT:-unknown}" > "$APP_ROOT/installed_version"

step "Done"
say "QUILLMOOR_URL=$site_address"
say "QUILLMOOR_TOKEN=$TOKEN"
if [ "$self_signed" = 1 ]; then
  say "QUILLMOOR_HTTPS=0"
  say "QUILLMOOR_CERT=$CERT_LINE"
else
  say "QUILLMOOR_HTTPS=1"
fi
exit 0
