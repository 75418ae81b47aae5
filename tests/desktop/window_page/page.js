// The desktop window's end-to-end test page (developer builds only, never in webui/):
// exercises the bridge, the engine it names, localStorage and the content-security policy,
// then reports to the test's server on 127.0.0.1 (the port is in the query, ?report=PORT).
const params = new URLSearchParams(location.search);
const reportPort = params.get("report");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const results = {};

async function run() {
  const bridge = window.quillmoorDesktop;
  results.bridge = typeof bridge === "object" && bridge !== null;
  results.frozen = results.bridge && Object.isFrozen(bridge);
  results.tauri = typeof window.__TAURI__;

  const before = localStorage.getItem("qm-window-test");
  results.stored_before = before;
  localStorage.setItem("qm-window-test", String(Number(before || 0) + 1));

  results.titlebar_h = getComputedStyle(document.documentElement).getPropertyValue("--titlebar-h").trim();

  window.__inlineRan = false;
  const inline = document.createElement("script");
  inline.textContent = "window.__inlineRan = true;";
  document.head.appendChild(inline);
  results.inline_script_blocked = !window.__inlineRan;

  // Navigations a script starts away from the program's pages are refused: the page stays.
  const here = location.href;
  const link = document.createElement("a");
  link.href = "https://example.com/";
  document.body.appendChild(link);
  link.click();
  try { location.assign("file:///etc/hostname"); } catch (e) { /* refused before it starts */ }
  await sleep(300);
  results.navigation_refused = location.href === here;

  if (!results.bridge) return;
  const unlisten = await bridge.listen("update://progress", (e) => { results.progress = e.payload; });
  results.unlisten_is_function = typeof unlisten === "function";

  try {
    await bridge.invoke("no_such_command", {});
  } catch (e) {
    results.unknown_command = e;
  }

  let endpoints = null;
  const tries = Number(params.get("tries") || 240);
  for (let i = 0; i < tries; i++) {
    try {
      endpoints = await bridge.invoke("get_endpoints", {});
      if (endpoints && endpoints.token && endpoints.sim && endpoints.sim.port) break;
    } catch (e) {
      results.endpoints_error = String(e);
    }
    await sleep(250);
  }
  // The token is checked by the test, never shown on the page.
  results.endpoints = endpoints && { ...endpoints, token: endpoints.token ? `(${endpoints.token.length} characters)` : endpoints.token };
  results.token_seen = endpoints && endpoints.token;
  if (endpoints && endpoints.sim && endpoints.sim.port) {
    const base = `http://127.0.0.1:${endpoints.sim.port}`;
    const answer = await fetch(`${base}/status`, { headers: { Authorization: `Bearer ${endpoints.token}` } });
    results.engine_status = answer.status;
    const body = await answer.json();
    results.engine_ready = body.ready;
    const refused = await fetch(`${base}/status`, { headers: { Authorization: "Bearer wrong" } });
    results.engine_wrong_token = refused.status;
  }
}

async function main() {
  try {
    await run();
  } catch (e) {
    results.failure = String(e && e.stack || e);
  }
  const status = document.getElementById("status");
  status.textContent = results.failure ? "failed" : "done";
  status.className = results.failure ? "bad" : "ok";
  const shown = { ...results };
  delete shown.token_seen;
  document.getElementById("log").textContent = JSON.stringify(shown, null, 2);
  if (reportPort) {
    await fetch(`http://127.0.0.1:${reportPort}/report`, { method: "POST", body: JSON.stringify(results) }).catch(() => {});
  }
  const dev = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmoorDev;
  if (dev) await dev.postMessage("snapshot");
  // ?close=1: the page closes the window, as the user would.
  if (params.get("close") === "1") setTimeout(() => window.close(), 500);
}

main();
