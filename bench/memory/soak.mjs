// The soak: many technicians' consoles stream from one agent at the same
// time for a long while, on a screen that never stands still. Every minute
// it prints the agent's resident memory, threads and descriptors, and the
// frames each session received in that minute. It fails when a session
// stops receiving frames, when the agent ends, or when memory has not
// levelled off: the mean of the last third of the samples may exceed the
// mean of the middle third by at most kLevel.
//   node soak.mjs --build DIR [--sessions 10] [--minutes 30] [--fps 15]
//                 [--sample-s 60] [--scaled]
// (tools/soak runs it inside tools/netns-run with the defaults.)
import path from "node:path";
import { fileURLToPath } from "node:url";
import { arg, e2eLib, mib, openStreaming, procSample, sleep, startMotion } from "./lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(arg("build", path.join(here, "../../build")));
const sessions = Number(arg("sessions", 10));
const minutes = Number(arg("minutes", 30));
const fps = Number(arg("fps", 15));
const sampleMs = 1000 * Number(arg("sample-s", 60));
const scaled = process.argv.includes("--scaled");
// Memory may still move a little once it has levelled off (a frame more
// or less in flight per session); a leak of a few hundred bytes per frame
// over ten sessions shows as far more than this over ten minutes.
const kLevel = 1.05;

const lib = await e2eLib(buildDir);
const dir = lib.tempDir();
let xvfb, motion, signal, agent, browser;
let exitCode = 0;

try {
  xvfb = await lib.startXvfb(1920, 1080);
  motion = await startMotion(buildDir, xvfb.display, 25);
  signal = await lib.startSignal(dir);
  agent = await lib.startAgentWith(["-fps", String(fps)], dir, signal.url, { DISPLAY: xvfb.display });
  browser = await lib.launchBrowser();
  await sleep(3000);
  const idle = procSample(agent.child.pid);
  console.log(`idle: ${mib(idle.rss)} MiB resident, ${idle.threads} threads, ${idle.fds} descriptors`);

  const pages = [];
  for (let i = 0; i < sessions; i++) pages.push(await openStreaming(lib, browser, signal, agent, 60000));
  if (!scaled) {
    for (const p of pages) await p.evaluate(() => window.zevrin.sendCtrl({ t: "cfg", maxw: 0, maxh: 0 }));
  }
  console.log(`${sessions} sessions streaming 1920x1080${scaled ? " scaled to the page" : ""} at ${fps} fps ` +
    `for ${minutes} min\n`);
  console.log("minute  resident MiB  x idle  threads  descriptors  frames per session in the interval (min..max)");

  const samples = [];
  let last = await Promise.all(pages.map((p) => p.frames()));
  const start = Date.now();
  for (let n = 1; Date.now() - start < minutes * 60000; n++) {
    await sleep(Math.min(sampleMs, start + minutes * 60000 - Date.now()));
    if (agent.child.exitCode !== null || agent.child.signalCode !== null) throw new Error("the agent ended");
    const s = procSample(agent.child.pid);
    const now = await Promise.all(pages.map((p) => p.frames()));
    const got = now.map((f, i) => f - last[i]);
    last = now;
    samples.push(s.rss);
    const t = ((Date.now() - start) / 60000).toFixed(1);
    console.log(`${t.padStart(6)}  ${mib(s.rss).padStart(12)}  ${(s.rss / idle.rss).toFixed(2).padStart(6)}` +
      `  ${String(s.threads).padStart(7)}  ${String(s.fds).padStart(11)}  ${Math.min(...got)}..${Math.max(...got)}`);
    if (got.some((f) => f === 0)) {
      console.log("        a session received no frames in this interval");
      exitCode = 1;
    }
  }
  const third = Math.floor(samples.length / 3);
  if (third > 0) {
    const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
    const middle = mean(samples.slice(third, 2 * third));
    const end = mean(samples.slice(samples.length - third));
    console.log(`\nlast third / middle third of resident memory: ${(end / middle).toFixed(3)} (goal <= ${kLevel})`);
    if (end / middle > kLevel) exitCode = 1;
  }
  for (const p of pages) await p.evaluate(() => window.zevrin.disconnect());
  await sleep(5000);
  const after = procSample(agent.child.pid);
  console.log(`after the sessions: ${mib(after.rss)} MiB resident (x idle ${(after.rss / idle.rss).toFixed(2)}), ` +
    `${after.threads} threads, ${after.fds} descriptors`);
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
