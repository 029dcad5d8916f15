// Helpers for the end-to-end tests: processes of the project with their
// output collected, free ports, coturn, Xvfb and headless Chromium.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const buildDir = process.env.ZEVRIN_BUILD_DIR || path.resolve("../../build");
export const bin = (name) => path.join(buildDir, "bin", name);

export function tempDir() {
  return mkdtempSync(path.join(os.tmpdir(), "zevrin-e2e-"));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// A child process whose output lines are kept and can be waited for;
// opts.stdin "pipe" keeps its standard input open.
export class Proc {
  constructor(cmd, args, opts = {}) {
    this.lines = [];
    this.waiters = [];
    this.exited = null;
    this.child = spawn(cmd, args, { env: { ...process.env, ...(opts.env || {}) }, stdio: [opts.stdin || "ignore", "pipe", "pipe"] });
    let partial = "";
    const onData = (chunk) => {
      partial += chunk.toString("utf8");
      let i;
      while ((i = partial.indexOf("\n")) >= 0) {
        this.addLine(partial.slice(0, i));
        partial = partial.slice(i + 1);
      }
    };
    this.child.stdout.on("data", onData);
    this.child.stderr.on("data", onData);
    this.exitPromise = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => {
        this.exited = { code, signal };
        for (const w of this.waiters) w.check(true);
        resolve(this.exited);
      });
    });
    if (process.env.ZEVRIN_E2E_VERBOSE) this.child.stderr.pipe(process.stderr);
  }
  addLine(line) {
    this.lines.push(line);
    for (const w of [...this.waiters]) w.check(false);
  }
  output() {
    return this.lines.join("\n");
  }
  // Resolves with the first line (from line `from` on) that matches re.
  waitFor(re, timeoutMs = 15000, from = 0) {
    return new Promise((resolve, reject) => {
      const w = {
        check: (ended) => {
          for (let i = from; i < this.lines.length; i++) {
            if (re.test(this.lines[i])) {
              done();
              resolve(this.lines[i]);
              return;
            }
          }
          if (ended) {
            done();
            reject(new Error(`process ended before ${re}:\n${this.output()}`));
          }
        },
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting for ${re}:\n${this.output()}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((x) => x !== w);
      };
      this.waiters.push(w);
      w.check(this.exited !== null);
    });
  }
  count(re) {
    return this.lines.filter((l) => re.test(l)).length;
  }
  async stop() {
    if (this.exited) return this.exited;
    this.child.kill("SIGKILL");
    return this.exitPromise;
  }
}

// The signalling server on a free port.
export async function startSignal(dir, extra = []) {
  const port = await freePort();
  const p = new Proc(bin("zevrin-signal"), ["-listen", `127.0.0.1:${port}`, "-state", path.join(dir, "signal.json"), ...extra]);
  await p.waitFor(/127\.0\.0\.1:\d+/, 10000);
  p.port = port;
  p.url = `ws://127.0.0.1:${port}`;
  p.page = `http://127.0.0.1:${port}/`;
  return p;
}

// The agent in demo mode; resolves once it registered, with its ID and password.
export async function startAgent(dir, server, extra = [], env = {}) {
  return startAgentWith(["-demo", ...extra], dir, server, env);
}

// The agent with the given flags (no -demo: the desktop of $DISPLAY).
export async function startAgentWith(flags, dir, server, env = {}) {
  const p = new Proc(bin("zevrin-agent"), [...flags, "-server", server, "-config", path.join(dir, "agent.json")], { env });
  const idLine = await p.waitFor(/^ {4}ID: {6}/, 15000);
  p.id = idLine.replace(/^ {4}ID: {6}/, "").trim();
  const pwLine = await p.waitFor(/^ {4}Lozinka: /);
  p.password = pwLine.replace(/^ {4}Lozinka: /, "").trim();
  await p.waitFor(/Spojen na server/);
  return p;
}

// Debian's coturn on the namespace's veth address, with one long-term user.
export async function startTurn(user = "tehnicar", pass = "tajna") {
  const port = await freePort();
  const p = new Proc("turnserver", [
    "-n", "--listening-ip=10.77.0.1", "--relay-ip=10.77.0.1", `--listening-port=${port}`,
    "--lt-cred-mech", `--user=${user}:${pass}`, "--realm=zevrin", "--no-tls", "--no-dtls",
    "--no-cli", "--log-file=stdout", "--simple-log", "--allow-loopback-peers",
    "--min-port=49152", "--max-port=49999",
  ]);
  await p.waitFor(/listener opened on|Total (UDP|General) servers/i, 10000).catch(() => {});
  p.url = `turn:10.77.0.1:${port}`;
  p.user = user;
  p.pass = pass;
  return p;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: [
      "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns",
    ],
  });
}

// Opens the console and connects to the agent; resolves with the page.
export async function openConsole(browser, signal, agent, { password, technician, query = "", init } = {}) {
  const page = await browser.newPage();
  if (init) await page.addInitScript(init);
  await page.goto(signal.page + query);
  await page.waitForFunction(() => window.zevrin && typeof window.zevrin.connect === "function");
  await page.evaluate(
    ([id, pw, tech]) => window.zevrin.connect({ id, password: pw, technician: tech || "" }),
    [agent.id, password ?? agent.password, technician],
  );
  return page;
}

export function cleanup(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// A signalling server, a demo agent registered to it and a browser, in a
// temporary folder; stop() ends them all.
export async function startStack({ signalArgs = [], agentArgs = [] } = {}) {
  const s = { dir: tempDir() };
  s.stop = async () => {
    await s.browser?.close();
    await s.agent?.stop();
    await s.signal?.stop();
    cleanup(s.dir);
  };
  try {
    s.signal = await startSignal(s.dir, signalArgs);
    s.agent = await startAgent(s.dir, s.signal.url, agentArgs);
    s.browser = await launchBrowser();
  } catch (e) {
    await s.stop();
    throw e;
  }
  return s;
}

// A private Xvfb on a display number of its own choosing (-displayfd), with
// extra arguments of Xvfb.
export async function startXvfb(w, h, extra = []) {
  const child = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", `${w}x${h}x24`, "+extension", "RANDR", "-nolisten", "tcp", "-noreset", ...extra],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const display = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start:\n${stderr}`)), 10000);
    child.stdio[3].on("data", (d) => {
      out += d;
      const i = out.indexOf("\n");
      if (i >= 0) {
        clearTimeout(timer);
        resolve(":" + out.slice(0, i).trim());
      }
    });
    child.on("exit", () => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended:\n${stderr}`));
    });
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
  return {
    display,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}
