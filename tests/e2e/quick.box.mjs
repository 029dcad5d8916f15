// One-time support with a technician: the user at the screen starts a
// one-time package and allows access, the temporary service's helper
// registers, a technician in headless Chromium connects with the ID and the
// one-time password and sees the screen; closing the status window ends the
// session and removes the unit and the program copy (the identity stays,
// without the password). Runs inside tools/systemd-box (logind decides who
// is at the screen), in the box's own network namespace, which the
// temporary service shares.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { Proc, bin, cleanup, launchBrowser, openConsole, startSignal, startXvfb, tempDir } from "./lib.mjs";

const run = promisify(execFile);
const quickDir = "/opt/ZevrinAgentQS";
const unit = "/run/systemd/system/ZevrinAgentQS.service";
const title = "Servis Horvat – udaljena pomoć";

// Polls fn until it returns a truthy value; fails with what after the time.
async function eventually(fn, what, timeoutMs = 30000) {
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

function identity() {
  try {
    return JSON.parse(readFileSync(path.join(quickDir, "data/agent.json"), "utf8"));
  } catch {
    return {};
  }
}

function quickLog(name) {
  try {
    return readFileSync(path.join(quickDir, "data/logs", name), "utf8");
  } catch {
    return "";
  }
}

// One request on the one-time status socket.
function quickStatus() {
  return new Promise((resolve, reject) => {
    const c = net.createConnection("/run/zevrin-agent/ZevrinAgentQSStatus");
    let got = "";
    c.on("connect", () => c.write('{"cmd":"status"}\n'));
    c.on("data", (d) => {
      got += d;
      if (got.includes("\n")) {
        c.destroy();
        resolve(JSON.parse(got));
      }
    });
    c.on("error", reject);
  });
}

describe("one-time support with a technician", { timeout: 150000 }, () => {
  let dir, xvfb, signal, launcher, browser;

  const press = (key) => run(bin("zevrin-test-key"), [title, key], { env: { ...process.env, DISPLAY: xvfb.display } });

  before(async () => {
    assert.equal(readFileSync("/proc/1/comm", "utf8"), "systemd\n", "runs only inside tools/systemd-box");
    await run("systemctl", ["start", "dbus.service", "systemd-logind.service"]);
    // An address beside loopback for the peers' ICE candidates (the box's
    // namespace has loopback only), as tools/netns-run gives other tests.
    await run("sh", ["-c", "ip link add zt0 type veth peer name zt1 && ip addr add 10.77.0.1/24 dev zt0 && " +
      "ip addr add 10.77.0.2/24 dev zt1 && ip link set zt0 up && ip link set zt1 up && " +
      "ip route add default via 10.77.0.2 dev zt0"]);
    dir = tempDir();
    xvfb = await startXvfb(1024, 768);
    signal = await startSignal(dir);
    const pkg = path.join(dir, "pomoc");
    await run(bin("zevrin-package"), [
      "setup", "-program", bin("zevrin-agent"), "-out", pkg, "-server", signal.url, "-mode", "quick", "-company", "Servis Horvat",
    ]);
    await run("chmod", ["755", pkg]);
    browser = await launchBrowser();
    // The user at the screen: a logind session on seat0.
    launcher = new Proc("su", ["root", "-c", pkg], {
      env: { DISPLAY: xvfb.display, NO_AT_BRIDGE: "1", XDG_SEAT: "seat0", XDG_SESSION_TYPE: "x11", XDG_SESSION_CLASS: "user" },
    });
  });

  after(async () => {
    await browser?.close();
    await launcher?.stop();
    await signal?.stop();
    await xvfb?.stop();
    if (dir) cleanup(dir);
  });

  test("the technician sees the screen until the user closes the window, and nothing stays", async () => {
    await eventually(() => press("Return").then(() => true), "the consent window");
    const cfg = await eventually(() => {
      const c = identity();
      return c.id && c.password && quickLog("helper.log").includes("Spojen na server") && c;
    }, "the registered one-time helper").catch((e) => {
      throw new Error(`${e.message}\nlauncher: ${launcher.output()}\n${quickLog("service.log")}\n${quickLog("helper.log")}`);
    });

    const page = await openConsole(browser, signal, { id: cfg.id, password: cfg.password }, { technician: "ana" });
    await page
      .waitForFunction(() => window.zevrin.state === "connected" && window.zevrin.frames > 0, null, { timeout: 30000 })
      .catch(async (e) => {
        const state = await page.evaluate(() => window.zevrin.state);
        throw new Error(`${e.message}\nconsole: ${state}\n${quickLog("helper.log")}`);
      });

    // "Prekini vezu" (enabled while somebody is connected; Tab reaches it
    // from the default button) ends the session and keeps the window and
    // the service.
    await eventually(async () => (await quickStatus()).sessions?.length === 1, "the session in the helper's status");
    await new Promise((r) => setTimeout(r, 3000)); // the window's next poll and refresh
    await press("Tab");
    await press("Return");
    await page.waitForFunction(() => window.zevrin.state === "ended", null, { timeout: 30000 });
    assert.equal(launcher.child.exitCode, null, "the window stays open");
    assert.ok(existsSync(unit), "the service stays");
    const again = await openConsole(browser, signal, { id: cfg.id, password: cfg.password }, { technician: "ana" });
    await again.waitForFunction(() => window.zevrin.state === "connected", null, { timeout: 30000 });

    // "Zatvori i onemogući pristup" by Escape: the session ends and the
    // one-time support leaves nothing behind.
    await press("Escape");
    await again.waitForFunction(() => window.zevrin.state === "ended", null, { timeout: 30000 });
    await eventually(() => !existsSync(unit) && !existsSync(path.join(quickDir, "zevrin-agent")), "the unit and the copy gone");
    assert.equal(identity().password ?? "", "", "the password gone from the identity that stays");
    const ps = (await run("ps", ["-eo", "args"])).stdout;
    assert.ok(!ps.includes(quickDir), `still running:\n${ps}`);
  });
});
