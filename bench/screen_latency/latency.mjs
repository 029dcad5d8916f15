// Latency from a change on an X screen to its pixels drawn in the console,
// in one run inside tools/netns-run: Xvfb at 1920 x 1080, zevrin-x11-paint
// on it, the signalling server, the agent at 30 fps and headless Chromium
// with the console. For H.264 and for JPEG, and for a 64 x 64 change and a
// change of the whole screen, it measures many changes, each from the moment
// the X server has it (XSync) to the paint of the canvas that shows it (all
// 16 probes of the picture for a full change, the square's centre for a
// small one), and prints p50 and p90 in milliseconds and as a ratio to the
// frame interval, with the medians of the arrival of the first and the last
// screen message after the change (for H.264 also of its decoding, from the
// decode call to the picture, and of drawing the picture). Goal: p50 <= 2
// frame intervals in all four cases.
// node latency.mjs --build DIR [--samples N] [--fps F] [--size WxH]
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
function arg(name, def) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 ? process.argv[i + 1] : def;
}
const buildDir = path.resolve(arg("build", path.join(here, "../../build")));
process.env.ZEVRIN_BUILD_DIR = buildDir;
const lib = await import(path.join(here, "../../tests/e2e/lib.mjs"));
const { Proc, bin, cleanup, launchBrowser, openConsole, startAgentWith, startSignal, startXvfb, tempDir } = lib;

const samples = Number(arg("samples", 40));
const fps = Number(arg("fps", 30));
const [W, H] = arg("size", "1920x1080").split("x").map(Number);
const interval = 1000 / fps;

// The painter, with its "done T" lines handed out one per command.
function startPainter(display) {
  const child = spawn(path.join(buildDir, "bin", "zevrin-x11-paint"), [], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on("line", (l) => (waiting.length ? waiting.shift()(l) : queued.push(l)));
  const next = () => new Promise((res) => (queued.length ? res(queued.shift()) : waiting.push(res)));
  return {
    next,
    async command(c) {
      child.stdin.write(c + "\n");
      const l = await next();
      const m = l.match(/^done (\d+)$/);
      if (!m) throw new Error("painter: " + l);
      return Number(m[1]) / 1000;
    },
    stop() {
      child.stdin.end();
      child.kill("SIGTERM");
    },
  };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const dir = tempDir();
let xvfb, painter, signal, agent, browser;
let exitCode = 0;
try {
  xvfb = await startXvfb(W, H);
  painter = startPainter(xvfb.display);
  const ready = await painter.next();
  if (ready !== `ready ${W} ${H}`) throw new Error("painter: " + ready);
  signal = await startSignal(dir);
  agent = await startAgentWith(["-fps", String(fps), "-v"], dir, signal.url, { DISPLAY: xvfb.display });
  browser = await launchBrowser();
  // Arrival times of the screen channel's messages, to split the latency.
  const page = await openConsole(browser, signal, agent, {
    init: () => {
      const arrivals = (window.__arrivals = []);
      const desc = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, "onmessage");
      Object.defineProperty(RTCDataChannel.prototype, "onmessage", {
        set(fn) {
          desc.set.call(this, this.label !== "screen" ? fn : (ev) => {
            arrivals.push(performance.timeOrigin + performance.now());
            if (arrivals.length > 4000) arrivals.splice(0, 2000);
            fn(ev);
          });
        },
        get() {
          return desc.get.call(this);
        },
      });
    },
  });
  await page.waitForFunction(() => window.zevrin.state === "connected" && window.zevrin.frames > 0, null, { timeout: 20000 });
  await page.evaluate(() => {
    window.zevrin.sendCtrl({ t: "cfg", maxw: 0, maxh: 0 });
    window.zevrin.sendCtrl({ t: "full" });
  });
  await page.waitForFunction(([w, h]) => window.zevrin.size && window.zevrin.size.w === w && window.zevrin.size.h === h, [W, H], { timeout: 10000 });
  // After every paint: do the probes show what is expected? Then note the time.
  await page.evaluate(() => {
    const z = window.zevrin;
    const ctx = document.getElementById("screen").getContext("2d");
    z.probe = null;
    z.onDrawn = () => {
      const p = z.probe;
      if (!p) return;
      for (const pt of p.points) {
        const d = ctx.getImageData(pt.x, pt.y, 1, 1).data;
        if (pt.rgb.some((v, k) => Math.abs(d[k] - v) > p.tol)) return;
      }
      z.probe = null;
      p.done(performance.timeOrigin + performance.now());
    };
    z.expect = (points, tol, timeoutMs) =>
      new Promise((resolve) => {
        const timer = setTimeout(() => {
          z.probe = null;
          resolve(null);
        }, timeoutMs);
        z.probe = { points, tol, done: (t) => { clearTimeout(timer); resolve(t); } };
      });
  });

  const probes = [];
  for (let j = 0; j < 4; j++) for (let i = 0; i < 4; i++) probes.push({ x: Math.floor(((2 * i + 1) * W) / 8), y: Math.floor(((2 * j + 1) * H) / 8) });
  let negative = false; // the painter starts on the picture
  let squares = 0;
  const painted = new Map(); // square place -> red
  let rnd = 12345;
  const random = (n) => ((rnd = (rnd * 1103515245 + 12345) % 2147483648) % n);

  async function measure(kind) {
    let points, command;
    if (kind === "full") {
      negative = !negative;
      const v = negative ? 255 : 0;
      points = probes.map((p) => ({ ...p, rgb: [v, v, v] }));
      command = "full";
    } else {
      // A tile away from the probes: columns and rows of tiles 1..n-2 with an even index.
      const x = 64 * (1 + 2 * random(Math.floor((W / 64 - 2) / 2)));
      const y = 64 * (1 + 2 * random(Math.floor((H / 64 - 2) / 2)));
      // The painter turns red and blue in turn; a square whose place has that
      // colour already would change nothing, so another place is taken.
      const red = squares % 2 === 0;
      if (painted.get(`${x},${y}`) === red) return measure(kind);
      squares++;
      painted.set(`${x},${y}`, red);
      points = [{ x: x + 32, y: y + 32, rgb: red ? [255, 0, 0] : [0, 0, 255] }];
      command = `small ${x} ${y}`;
    }
    const drawn = page.evaluate(([pts]) => window.zevrin.expect(pts, 80, 3000), [points]);
    await new Promise((r) => setTimeout(r, 20)); // the probe is in place
    const changed = await painter.command(command);
    const t = await drawn;
    if (t === null) return null;
    const [arr, h264] = await page.evaluate(([a, b]) => [window.__arrivals.filter((x) => x >= a && x <= b), window.zevrin.h264], [changed, t]);
    split.push({
      first: arr.length ? arr[0] - changed : NaN,
      last: arr.length ? arr[arr.length - 1] - changed : NaN,
      paint: t - changed,
      n: arr.length,
      decode: h264 && h264.drawn ? h264.decodeMs : NaN,
      draw: h264 && h264.drawn ? h264.paintMs : NaN,
    });
    return t - changed;
  }
  let split = [];
  const med = (xs) => {
    const v = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
    return v.length ? v[Math.floor(v.length / 2)] : NaN;
  };

  async function useCodec(codec) {
    const list = codec === "h264" ? ["h264", "jpeg"] : ["jpeg"];
    await page.evaluate((l) => window.zevrin.sendCtrl({ t: "cfg", codecs: l }), list);
    await page.waitForFunction((c) => window.zevrin.codec === c, codec, { timeout: 10000 });
  }

  const results = [];
  const offered = await page.evaluate(() => window.zevrin.codecs);
  for (const codec of ["h264", "jpeg"]) {
    if (!offered.includes(codec)) {
      console.log(`${codec}: not offered by this browser (${offered.join(", ")})`);
      continue;
    }
    await useCodec(codec);
    for (const kind of ["small", "full"]) {
      // One change of each kind first: sharpening and the encoder settle.
      await measure(kind);
      await new Promise((r) => setTimeout(r, 600));
      const got = [];
      split = [];
      let lost = 0;
      for (let i = 0; i < samples; i++) {
        const ms = await measure(kind);
        if (ms === null) lost++;
        else got.push(ms);
        // A pause of varying length, so that changes fall at every point of the frame interval.
        await new Promise((r) => setTimeout(r, 350 + random(200)));
      }
      got.sort((a, b) => a - b);
      const name = `${codec} ${kind === "full" ? "full screen" : "64x64"}`;
      if (got.length === 0) {
        console.log(`${name}: no change was seen (${lost} lost)`);
        exitCode = 1;
        continue;
      }
      const r = { name, p50: percentile(got, 50), p90: percentile(got, 90), n: got.length, lost };
      results.push(r);
      console.log(
        `  medians: first message ${med(split.map((x) => x.first)).toFixed(0)} ms, last message ${med(split.map((x) => x.last)).toFixed(0)} ms, ` +
          `paint ${med(split.map((x) => x.paint)).toFixed(0)} ms after the change; ${med(split.map((x) => x.n))} messages` +
          (codec === "h264"
            ? `; H.264 decoding ${med(split.map((x) => x.decode)).toFixed(1)} ms, drawing ${med(split.map((x) => x.draw)).toFixed(1)} ms`
            : ""),
      );
      console.log(
        `${name.padEnd(16)} p50 ${r.p50.toFixed(0).padStart(4)} ms = ${(r.p50 / interval).toFixed(2)} intervals, ` +
          `p90 ${r.p90.toFixed(0).padStart(4)} ms = ${(r.p90 / interval).toFixed(2)} intervals ` +
          `(${r.n} changes${lost ? `, ${lost} not seen within 3 s` : ""})`,
      );
    }
  }
  const stats = agent.lines.filter((l) => /Slika:/.test(l)).slice(-4);
  for (const l of stats) console.log("agent: " + l.replace(/^\S+ /, ""));
  console.log(
    `RESULT ${W}x${H} at ${fps} fps, frame interval ${interval.toFixed(1)} ms: ` +
      results.map((r) => `${r.name.replace(" ", "_").replace(" ", "_")} p50=${(r.p50 / interval).toFixed(2)} p90=${(r.p90 / interval).toFixed(2)}`).join(" ") +
      " (goal p50 <= 2)",
  );
} catch (e) {
  console.error(e);
  if (agent) console.error(agent.output());
  exitCode = 1;
} finally {
  await browser?.close();
  await agent?.stop();
  await signal?.stop();
  painter?.stop();
  await xvfb?.stop();
  cleanup(dir);
}
process.exit(exitCode);
