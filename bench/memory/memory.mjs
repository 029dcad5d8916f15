// The agent's resident memory before, during and after support sessions, in
// one run inside tools/netns-run: Xvfb at 1920 x 1080 with a screen that
// never stands still (zevrin-x11-motion), the signalling server, the agent
// on that screen and headless Chromium with the console. After the agent
// has registered and settled, its resident memory is the idle figure; then,
// round after round, some consoles stream the whole screen (unscaled) for a
// while, all sessions end, and the agent is measured again once they have
// gone. Prints, per round, the peak while streaming and the figure after
// the sessions, as ratios to the idle figure, with threads and descriptors.
// Goal: after every round, resident memory within 1.25 x idle and within
// 1.05 x the figure after round 1 (no growth from session to session), with
// the threads and descriptors of round 1 (the first session starts what
// lives as long as the process: the worker pool, GLib's worker thread).
// --env NAME=VALUE sets the agent's environment (allocator settings to
// compare, e.g. MALLOC_ARENA_MAX=4).
//   node memory.mjs --build DIR [--rounds 4] [--sessions 2] [--stream-s 20]
//                   [--settle-s 5] [--fps 15] [--scaled] [--env NAME=VALUE]...
// (cmake --build build --target bench_memory runs it with the defaults.)
import path from "node:path";
import { fileURLToPath } from "node:url";
import { arg, e2eLib, mib, openStreaming, procSample, sleep, startMotion } from "./lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(arg("build", path.join(here, "../../build")));
const rounds = Number(arg("rounds", 4));
const sessions = Number(arg("sessions", 2));
const streamMs = 1000 * Number(arg("stream-s", 20));
const settleMs = 1000 * Number(arg("settle-s", 5));
const fps = Number(arg("fps", 15));
const scaled = process.argv.includes("--scaled");
// --env NAME=VALUE (repeatable): the agent's environment, to compare allocator settings.
const agentEnv = {};
process.argv.forEach((a, i) => {
  if (a === "--env" && process.argv[i + 1]) {
    const [k, ...v] = process.argv[i + 1].split("=");
    agentEnv[k] = v.join("=");
  }
});
const kGoal = 1.25;
const kGrowth = 1.05;

const lib = await e2eLib(buildDir);
const dir = lib.tempDir();
let xvfb, motion, signal, agent, browser;
let exitCode = 0;

// The median of a few samples a little apart: one sample can catch a thread
// on its way out.
async function settled() {
  const got = [];
  for (let i = 0; i < 5; i++) {
    got.push(procSample(agent.child.pid));
    await sleep(200);
  }
  const med = (k) => got.map((s) => s[k]).sort((a, b) => a - b)[2];
  return { rss: med("rss"), anon: med("anon"), file: med("file"), threads: med("threads"), fds: med("fds") };
}

// Waits until n sessions logged their end after line from.
async function waitEnded(from, n, timeoutMs = 30000) {
  const ended = () => agent.lines.slice(from).filter((l) => /\*\*\* ODSPOJEN: /.test(l)).length;
  for (const end = Date.now() + timeoutMs; ended() < n; await sleep(100))
    if (Date.now() > end) throw new Error(`${ended()} of ${n} sessions ended within ${timeoutMs} ms`);
}

try {
  xvfb = await lib.startXvfb(1920, 1080);
  motion = await startMotion(buildDir, xvfb.display, 25);
  signal = await lib.startSignal(dir);
  agent = await lib.startAgentWith(["-fps", String(fps)], dir, signal.url, { ...agentEnv, DISPLAY: xvfb.display });
  browser = await lib.launchBrowser();
  await sleep(settleMs);
  const idle = await settled();
  console.log(`idle: ${mib(idle.rss)} MiB resident (anonymous ${mib(idle.anon)}, file ${mib(idle.file)}), ` +
    `${idle.threads} threads, ${idle.fds} descriptors`);
  console.log(`${rounds} rounds of ${sessions} session(s) streaming 1920x1080${scaled ? " scaled to the page" : ""} ` +
    `for ${streamMs / 1000} s at ${fps} fps; MiB and ratios to idle\n`);
  console.log("round   during  x idle    after  x idle   anonymous  x idle   threads  descriptors  frames/session");

  let first, worst = 0, growth = 0;
  for (let r = 1; r <= rounds; r++) {
    const from = agent.lines.length;
    const pages = [];
    for (let i = 0; i < sessions; i++) pages.push(await openStreaming(lib, browser, signal, agent));
    if (!scaled) {
      for (const p of pages) await p.evaluate(() => window.zevrin.sendCtrl({ t: "cfg", maxw: 0, maxh: 0 }));
    }
    const start = await Promise.all(pages.map((p) => p.frames()));
    let peak = 0;
    for (const end = Date.now() + streamMs; Date.now() < end; await sleep(500))
      peak = Math.max(peak, procSample(agent.child.pid).rss);
    const frames = (await Promise.all(pages.map((p) => p.frames()))).map((f, i) => f - start[i]);
    for (const p of pages) await p.evaluate(() => window.zevrin.disconnect());
    await waitEnded(from, sessions);
    for (const p of pages) await p.close();
    await sleep(settleMs);
    const after = await settled();
    first ??= after;
    worst = Math.max(worst, after.rss / idle.rss);
    growth = Math.max(growth, after.rss / first.rss);
    const col = (kb, base, w) => `${mib(kb).padStart(w)}  ${(kb / base).toFixed(2).padStart(6)}`;
    console.log(
      `${String(r).padStart(5)}  ${col(peak, idle.rss, 7)}  ${col(after.rss, idle.rss, 7)}  ${col(after.anon, idle.anon, 10)}` +
      `  ${String(after.threads).padStart(8)}  ${String(after.fds).padStart(11)}  ${frames.join(", ")}`,
    );
    // The first session starts what lives as long as the process (the
    // worker pool, GLib's worker thread): later rounds must end where the
    // first one did.
    if (after.threads !== first.threads || after.fds !== first.fds) {
      console.log(`       threads or descriptors differ from round 1 (${first.threads}, ${first.fds})`);
      exitCode = 1;
    }
    if (frames.some((f) => f === 0)) {
      console.log("       a session received no frames");
      exitCode = 1;
    }
  }
  console.log(`\nworst after/idle: ${worst.toFixed(2)} (goal <= ${kGoal}); ` +
    `worst after/round 1: ${growth.toFixed(2)} (goal <= ${kGrowth})`);
  if (worst > kGoal || growth > kGrowth) exitCode = 1;
} catch (e) {
  console.error(e);
  if (agent) console.error(agent.output().split("\n").slice(-30).join("\n"));
  exitCode = 1;
} finally {
  await browser?.close();
  await agent?.stop();
  await signal?.stop();
  await motion?.stop();
  await xvfb?.stop();
  lib.cleanup(dir);
}
process.exit(exitCode);
