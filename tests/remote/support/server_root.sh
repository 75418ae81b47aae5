#!/bin/bash
# First process of the test server's own mount and process namespaces (see server_rig.h):
# lays the test folder's file system over the real one, then runs sshd until it is killed.
# Every process that sshd starts (the installer, the stand-ins, the engines, Caddy) sees
# only this view and dies with it.
set -euo pipefail
T=$1
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/sshd /run/systemd/system /run/qmtest
mount --bind "$T" /run/qmtest
R=/run/qmtest/root
for d in etc home opt var/lib/caddy tmp; do mount --bind "$R/$d" "/$d"; done
mount --bind /run/qmtest/standins /usr/local/sbin
mkdir -p /run/qmtest/state
/usr/sbin/sshd -D -e -f /run/qmtest/ssh/sshd_config 2>>/run/qmtest/sshd.log &
wait $!
