// The updater's end-to-end test page (developer builds only): asks the program for an
// update, shows and reports what it answered, and installs it when the running version is
// the one named by ?install_from=. Reports go to the test's server (?report=PORT).
const params = new URLSearchParams(location.search);
const reportPort = params.get("report");
const results = { progress: [] };

function show(state) {
  const status = document.getElementById("status");
  status.textContent = state;
  document.getElementById("log").textContent = JSON.stringify(results, null, 2);
}

async function report(what) {
  if (!reportPort) return;
  await fetch(`http://127.0.0.1:${reportPort}/report`, { method: "POST", body: JSON.stringify(what) }).catch(() => {});
}

async function main() {
  const bridge = window.quillmoorDesktop;
  await bridge.listen("update://progress", (e) => {
    results.progress.push(e.payload);
    show("installing");
  });
  try {
    results.check = await bridge.invoke("check_update", {});
  } catch (e) {
    results.check_error = String(e);
  }
  show(results.check ? `running ${results.check.current_version}` : "checked");
  await report({ phase: "checked", ...results });
  const dev = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmoorDev;
  if (dev) await dev.postMessage("snapshot");
  if (results.check && results.check.current_version === params.get("install_from")) {
    try {
      await bridge.invoke("install_update", {});
      results.install = "answered";
    } catch (e) {
      results.install_error = String(e);
    }
    show("install answered");
    await report({ phase: "install answered", ...results });
  }
}

main().catch((e) => report({ phase: "failed", failure: String(e && e.stack || e) }));
