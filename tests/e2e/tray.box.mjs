// The installed agent's pieces at the computer: the helper serving the
// status socket, the tray in a logind session on seat0 (the user at the
// screen) on a private session bus under Xvfb, the service socket with the
// service's Ctrl+Alt+Del handler, and a technician in headless Chromium.
// Runs inside tools/systemd-box (logind decides who is at the screen), in a
// network namespace of its own (tools/netns-run).
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { Proc, bin, buildDir, cleanup, launchBrowser, openConsole, startSignal, tempDir } from "./lib.mjs";

const run = promisify(execFile);

async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), 10000);
    child.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) {
        clearTimeout(timer);
        resolve(":" + out.trim());
      }
    });
  });
  return { display, stop: () => child.kill("SIGTERM") };
}

// Polls fn until it returns a truthy value; fails with what after the time.
async function eventually(fn, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

describe("tray of an installed agent", { timeout: 150000 }, () => {
  let dir, xvfb, bus, watcher, signal, helper, service, tray, browser, page, env, item, agentId;

  const gdbus = async (...args) => (await run("gdbus", ["call", "--address", bus.address, ...args])).stdout;
  const tooltip = () =>
    gdbus("-d", item, "-o", "/StatusNotifierItem", "-m", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ToolTip");
  async function menuId(label) {
    const layout = await gdbus("-d", item, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]");
    const m = layout.match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`));
    assert.ok(m, `no menu item ${label} in ${layout}`);
    return m[1];
  }

  before(async () => {
    assert.equal(readFileSync("/proc/1/comm", "utf8"), "systemd\n", "runs only inside tools/systemd-box");
    await run("systemctl", ["start", "dbus.service", "systemd-logind.service"]);
    dir = tempDir();
    const runDir = path.join(dir, "run");
    xvfb = await startXvfb();
    bus = new Proc("dbus-daemon", ["--session", "--nofork", "--print-address"]);
    bus.address = (await bus.waitFor(/^unix:/, 10000)).trim();
    env = { DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: bus.address, ZEVRIN_RUN_DIR: runDir, GDK_BACKEND: "x11", NO_AT_BRIDGE: "1" };
    watcher = new Proc(bin("zevrin-test-desktop"), ["-watcher", "-notifications"], { env });
    await watcher.waitFor(/^ready/, 10000);

    signal = await startSignal(dir);
    // The service's socket with the service's own Ctrl+Alt+Del handler.
    service = new Proc(path.join(buildDir, "tests/local/local_test_server"), ["-service"], { env, stdin: "pipe" });
    await service.waitFor(/^serving /, 10000);
    // The helper of an installation, with a fixed password in its identity file.
    mkdirSync(path.join(dir, "data"));
    writeFileSync(path.join(dir, "data/agent.json"), JSON.stringify({ server: signal.url, password: "tajna2345" }));
    helper = new Proc(bin("zevrin-agent"), ["helper", "-config", path.join(dir, "data/agent.json")], { env });
    const reg = await helper.waitFor(/Spojen na server .* \(ID [\d ]+,/, 20000);
    agentId = reg.match(/\(ID ([\d ]+),/)[1].replace(/ /g, "");

    // The tray as the user at the screen: a logind session on seat0.
    const sessionEnv = { ...env, XDG_SEAT: "seat0", XDG_SESSION_TYPE: "x11", XDG_SESSION_CLASS: "user" };
    // The session's PAM modules set a bus of their own; the tray gets the test's.
    const keep = Object.entries(env).map(([k, v]) => `${k}='${v}'`).join(" ");
    tray = new Proc("su", ["root", "-s", "/bin/sh", "-c", `exec env ${keep} ${bin("zevrin-agent")} tray`], { env: sessionEnv });
    item = (await watcher.waitFor(/^registered /, 15000).catch((e) => {
      throw new Error(`${e.message}\ntray: ${tray.output()}`);
    })).replace("registered ", "").trim();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const p of [tray, helper, service, signal, watcher, bus]) await p?.stop();
    xvfb?.stop();
    if (dir) cleanup(dir);
  });

  test("the tray reports the technician, ends the session from its menu, and Ctrl+Alt+Del shows the service's answer", async () => {
    await eventually(async () => (await tooltip()).includes("Spreman"), "the ready tray");
    page = await openConsole(browser, signal, { id: agentId, password: "tajna2345" }, { technician: "ana" });
    await page.waitForFunction(() => window.zevrin.state === "connected", null, { timeout: 30000 });

    const tip = await eventually(async () => {
      const t = await tooltip();
      return t.includes("Spojen: ana") && t;
    }, "the technician in the tooltip");
    assert.match(tip, /'Zevrin Agent', 'ID \d{3} \d{3} \d{3}\\nSpojen: ana\\nDvoklik: ID i lozinka'/);
    await watcher.waitFor(/^notify Udaljena podrška\|Ana se spojio na ovo računalo\./, 15000);

    // Ctrl+Alt+Del: the service answers that this desktop has none.
    await page.click("#cad");
    await page.waitForFunction(() => window.zevrin.lastMsg, null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => window.zevrin.lastMsg), "Ctrl+Alt+Del: sas.dll nije dostupan");

    // The user ends the session from the tray's menu.
    const id = await menuId("Prekini udaljenu sesiju");
    await gdbus("-d", item, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.Event", "--", id, "clicked", "<0>", "0");
    await page.waitForFunction(() => window.zevrin.state === "ended", null, { timeout: 15000 });
    await helper.waitFor(/Korisnik je prekinuo udaljenu sesiju \(ikona u traci\)/, 10000);
    await watcher.waitFor(/^notify Udaljena podrška\|Sesija je prekinuta\./, 10000);
    await eventually(async () => (await tooltip()).includes("Spreman"), "the ready tray again");
  });
});
