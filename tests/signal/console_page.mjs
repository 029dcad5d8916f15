// The console page in headless Chromium against the real zevrin-signal.
// A second page of the same browser plays the agent: it registers on
// /ws/agent, approves or refuses connect requests, answers the offer with
// its own RTCPeerConnection and serves the data channels that the console
// opens, sending a picture in the screen-channel format.
//
// Run: node tests/signal/console_page.mjs (inside tools/netns-run), with
// ZEVRIN_SIGNAL_BIN naming the program (or ZEVRIN_BUILD_DIR the build folder).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";

import { launchBrowser } from "../e2e/lib.mjs";

const buildDir = process.env.ZEVRIN_BUILD_DIR || "build";
const dir = mkdtempSync(join(tmpdir(), "zevrin-console-"));
const program = process.env.ZEVRIN_SIGNAL_BIN || join(buildDir, "bin/zevrin-signal");
const server = spawn(program, [
  "-listen", "127.0.0.1:0", "-state", join(dir, "state.json"),
], { stdio: ["ignore", "pipe", "inherit"] });
const base = await new Promise((resolve, reject) => {
  const rl = createInterface({ input: server.stdout });
  rl.on("line", (line) => {
    const m = line.match(/slušam na (\S+)/);
    if (m) resolve("http://" + m[1]);
  });
  server.on("exit", (code) => reject(new Error("zevrin-signal ended with " + code)));
});

// Host candidates as plain addresses: two pages that each hide theirs behind
// an mDNS name depend on multicast resolution to find each other at all.
const browser = await launchBrowser();

// The agent's side, in the browser: everything it saw ends up in window.agent.
async function agentScript({ password }) {
  const a = { id: "", connects: [], byes: [], ctrl: [], offers: 0 };
  window.agent = a;
  const ws = new WebSocket(location.origin.replace("http", "ws") + "/ws/agent");
  const send = (m) => ws.send(JSON.stringify(m) + "\n");
  const pending = new Map();
  ws.onopen = () => send({ type: "register", name: "test-pc", os: "windows/amd64", version: "0.6.6" });
  ws.onmessage = async (ev) => {
    const m = JSON.parse(ev.data);
    if (m.type === "registered") a.id = m.id;
    if (m.type === "connect") {
      a.connects.push(m);
      if (m.password === password) {
        pending.set(m.sid, m.iceServers || []);
        send({ type: "auth", sid: m.sid, ok: true });
      } else {
        send({ type: "auth", sid: m.sid, error: "pogrešna lozinka" });
      }
    }
    if (m.type === "bye") a.byes.push(m.sid);
    if (m.type === "offer") {
      a.offers++;
      const pc = new RTCPeerConnection({ iceServers: pending.get(m.sid) || [] });
      a.pc = pc;
      a.sid = m.sid;
      a.labels = [];
      pc.ondatachannel = ({ channel }) => {
        a.labels.push(channel.label);
        if (channel.label === "ctrl") {
          a.ctrlChannel = channel;
          channel.onopen = () => {
            channel.send(JSON.stringify({ caps: ["h264", "clip", "file"], name: "test-pc", os: "windows/amd64", t: "info" }));
            channel.send(JSON.stringify({
              current: 0, t: "displays",
              list: [
                { i: 0, w: 320, h: 200, primary: true, name: "DEMO1", modes: [{ w: 320, h: 200 }, { w: 160, h: 100 }] },
                { i: 1, w: 800, h: 600, name: "DEMO2" },
              ],
            }));
            channel.send(JSON.stringify({ c: "jpeg", t: "codec" }));
            channel.send(JSON.stringify({ t: "msg", text: "Rezolucija: monitor 2 ne podržava 1x1" }));
          };
          channel.onmessage = (e) => a.ctrl.push(JSON.parse(e.data));
        }
        if (channel.label === "screen") {
          channel.onopen = async () => {
            const size = new Uint8Array([1, 320 & 255, 320 >> 8, 200, 0]);
            channel.send(size);
            // One red 64x64 tile at (64, 0) and one blue one at (128, 64).
            const tiles = [];
            for (const [x, y, color] of [[64, 0, "#ff0000"], [128, 64, "#0000ff"]]) {
              const c = new OffscreenCanvas(64, 64);
              const g = c.getContext("2d");
              g.fillStyle = color;
              g.fillRect(0, 0, 64, 64);
              const jpeg = new Uint8Array(await (await c.convertToBlob({ type: "image/jpeg", quality: 0.9 })).arrayBuffer());
              tiles.push({ x, y, jpeg });
            }
            let len = 3;
            for (const t of tiles) len += 12 + t.jpeg.length;
            const buf = new ArrayBuffer(len);
            const v = new DataView(buf);
            v.setUint8(0, 2);
            v.setUint16(1, tiles.length, true);
            let off = 3;
            for (const t of tiles) {
              v.setUint16(off, t.x, true);
              v.setUint16(off + 2, t.y, true);
              v.setUint16(off + 4, 64, true);
              v.setUint16(off + 6, 64, true);
              v.setUint32(off + 8, t.jpeg.length, true);
              new Uint8Array(buf, off + 12, t.jpeg.length).set(t.jpeg);
              off += 12 + t.jpeg.length;
            }
            channel.send(buf);
          };
        }
      };
      await pc.setRemoteDescription({ type: "offer", sdp: m.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((r) => {
        if (pc.iceGatheringState === "complete") return r();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && r();
      });
      send({ type: "answer", sid: m.sid, sdp: pc.localDescription.sdp });
    }
  };
  a.bye = (error) => send({ type: "bye", sid: a.sid, error });
}

let failed = false;
try {
  const agentPage = await browser.newPage();
  await agentPage.goto(base + "/");
  await agentPage.evaluate(agentScript, { password: "tajna" });
  await agentPage.waitForFunction(() => window.agent.id !== "");
  const id = await agentPage.evaluate(() => window.agent.id);
  const spaced = id.slice(0, 3) + " " + id.slice(3, 6) + " " + id.slice(6);

  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.goto(base + "/");

  // A wrong password: the agent's text, as it sent it.
  await page.evaluate((id) => window.zevrin.connect({ id, password: "kriva" }), spaced);
  await page.waitForFunction(() => window.zevrin.authError !== null);
  assert.equal(await page.evaluate(() => window.zevrin.authError), "pogrešna lozinka");
  assert.match(await page.textContent("#status"), /pogrešna lozinka/);

  // An unknown ID.
  await page.evaluate(() => window.zevrin.connect({ id: "100 000 001", password: "x" }));
  await page.waitForFunction(() => window.zevrin.error !== null);
  assert.match(await page.evaluate(() => window.zevrin.error), /nepoznat ID/);

  // The right one: a whole session.
  await page.evaluate((id) => window.zevrin.connect({ id, password: "tajna", technician: "Ana" }), spaced);
  await page.waitForFunction(() => window.zevrin.info && window.zevrin.frames >= 1, null, { timeout: 20000 });
  const z = await page.evaluate(() => {
    const w = window.zevrin;
    return { info: w.info, size: w.size, codec: w.codec, lastMsg: w.lastMsg, displays: w.displays, tiles: w.tiles };
  });
  assert.equal(z.info.name, "test-pc");
  assert.deepEqual(z.size, { w: 320, h: 200 });
  assert.equal(z.codec, "jpeg");
  assert.equal(z.lastMsg, "Rezolucija: monitor 2 ne podržava 1x1");
  assert.equal(z.displays.length, 2);
  assert.equal(z.tiles, 2);
  assert.match(await page.textContent("#info"), /test-pc/);
  assert.equal(await page.locator("#display-select option").count(), 2);
  assert.equal(await page.locator("#mode-select option").count(), 2);

  const connects = await agentPage.evaluate(() => window.agent.connects);
  assert.equal(connects.at(-1).technician, "Ana");
  assert.deepEqual(await agentPage.evaluate(() => window.agent.labels.sort()), ["ctrl", "file", "screen"]);

  // The tiles are drawn where they belong.
  const pixels = await page.evaluate(() => {
    const g = document.getElementById("screen").getContext("2d");
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    return { red: at(96, 32), blue: at(160, 96), black: at(10, 150) };
  });
  assert.ok(pixels.red[0] > 200 && pixels.red[1] < 50 && pixels.red[2] < 50, "red " + pixels.red);
  assert.ok(pixels.blue[2] > 200 && pixels.blue[0] < 50, "blue " + pixels.blue);

  // Viewport and codecs, then input in picture coordinates.
  const cfg = await agentPage.evaluate(() => window.agent.ctrl.find((m) => m.t === "cfg"));
  // Chromium decodes H.264 (WebCodecs), so the console offers it first.
  assert.deepEqual(cfg.codecs, ["h264", "jpeg"]);
  assert.ok(cfg.maxw > 0 && cfg.maxh > 0);
  const box = await page.locator("#screen").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.keyboard.press("KeyA");
  await page.locator("#display-select").selectOption("1");
  await page.locator("#mode-select").selectOption("160x100");
  await agentPage.waitForFunction(() => window.agent.ctrl.some((m) => m.t === "res"));
  const ctrl = await agentPage.evaluate(() => window.agent.ctrl);
  const move = ctrl.find((m) => m.t === "m");
  assert.ok(Math.abs(move.x - 160) <= 2 && Math.abs(move.y - 100) <= 2, JSON.stringify(move));
  assert.ok(ctrl.some((m) => m.t === "b" && m.b === 0 && m.d === true));
  assert.ok(ctrl.some((m) => m.t === "b" && m.b === 0 && m.d === false));
  assert.ok(ctrl.some((m) => m.t === "k" && m.c === "KeyA" && m.d === true));
  assert.ok(ctrl.some((m) => m.t === "cfg" && m.display === 1));
  assert.ok(ctrl.some((m) => m.t === "res" && m.display === 0 && m.w === 160 && m.h === 100));

  // The agent ends the session: its reason reaches the console.
  await agentPage.evaluate(() => window.agent.bye("kanal slike zatvoren"));
  await page.waitForFunction(() => window.zevrin.byeError !== null);
  assert.equal(await page.evaluate(() => window.zevrin.byeError), "kanal slike zatvoren");

  // A new session, ended by the technician's button: the agent gets "bye".
  await page.evaluate((id) => window.zevrin.connect({ id, password: "tajna" }), id);
  await agentPage.waitForFunction(() => window.agent.offers === 2, null, { timeout: 20000 });
  await page.waitForFunction(() => window.zevrin.state === "connected", null, { timeout: 20000 });
  const sid = await agentPage.evaluate(() => window.agent.sid);
  await page.click("#disconnect");
  await agentPage.waitForFunction((sid) => window.agent.byes.includes(sid), sid);

  console.log("console page: all checks passed");
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
  server.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
