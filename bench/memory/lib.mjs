// The stage of the memory benchmark and the soak: a private Xvfb with a
// screen that never stands still (zevrin-x11-motion), the signalling server,
// the agent on that screen, technicians' consoles in headless Chromium, and
// the agent's figures from /proc (resident memory, threads, descriptors).
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

// The helpers of the end-to-end tests, for the build in buildDir.
export async function e2eLib(buildDir) {
  process.env.ZEVRIN_BUILD_DIR = buildDir;
  return import(path.join(here, "../../tests/e2e/lib.mjs"));
}

export function arg(name, def) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

// zevrin-x11-motion on display; resolves once its window is up.
export async function startMotion(buildDir, display, fps) {
  const child = spawn(path.join(buildDir, "bin", "zevrin-x11-motion"), ["--fps", String(fps)], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const first = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("zevrin-x11-motion did not start")), 10000);
    lines.once("line", (l) => {
      clearTimeout(timer);
      resolve(l);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`zevrin-x11-motion ended (${code})`));
    });
  });
  if (!/^ready \d+ \d+$/.test(first)) throw new Error("zevrin-x11-motion: " + first);
  return {
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

// The process's figures now: resident memory (kB, from status, with its
// anonymous and file-backed parts), threads and open descriptors.
export function procSample(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => {
    const m = status.match(new RegExp(`^${name}:\\s+(\\d+)`, "m"));
    return m ? Number(m[1]) : NaN;
  };
  return {
    rss: field("VmRSS"),
    anon: field("RssAnon"),
    file: field("RssFile"),
    threads: field("Threads"),
    fds: readdirSync(`/proc/${pid}/fd`).length,
  };
}

export const mib = (kb) => (kb / 1024).toFixed(1);

// Opens a console on the agent and waits for its first frame; the page,
// with frames() giving the frames it has drawn so far.
export async function openStreaming(lib, browser, signal, agent, timeoutMs = 30000) {
  const page = await lib.openConsole(browser, signal, agent);
  await page.waitForFunction(() => window.zevrin.info && window.zevrin.frames > 0, null, { timeout: timeoutMs });
  page.frames = () => page.evaluate(() => window.zevrin.frames);
  return page;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
