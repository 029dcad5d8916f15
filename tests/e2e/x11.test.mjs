// The agent on a real X server (a private Xvfb), without the demo platform:
// the technician's console in Chromium shows the X screen, and keys and the
// pointer sent from the console arrive at a window of that screen as X events.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Proc, bin, cleanup, launchBrowser, openConsole, startAgentWith, startSignal, startXvfb, tempDir } from "./lib.mjs";

const W = 1280;
const H = 720;

// The quarters that zevrin-x11-window draws.
const quarters = [
  { name: "top left", fx: 0.2, fy: 0.3, rgb: [255, 0, 0] },
  { name: "top right", fx: 0.8, fy: 0.3, rgb: [0, 255, 0] },
  { name: "bottom left", fx: 0.2, fy: 0.7, rgb: [0, 0, 255] },
  { name: "bottom right", fx: 0.8, fy: 0.7, rgb: [255, 255, 0] },
];
const TOLERANCE = 30; // per channel: the picture comes as H.264 or JPEG

// The canvas pixels at fractions of the streamed picture, read once every
// point shows its colour (or at the time-out). Reading in the same evaluation
// matters: a new picture size clears the canvas until the next frame.
async function waitPixels(page, points, timeoutMs = 15000) {
  const read = ([pts, tol]) => {
    const c = document.getElementById("screen");
    const ctx = c.getContext("2d");
    const got = pts.map(({ fx, fy }) => {
      const d = ctx.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data;
      return [d[0], d[1], d[2]];
    });
    const ok = got.every((g, i) => pts[i].rgb.every((v, j) => Math.abs(g[j] - v) <= tol));
    return { ok, got };
  };
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const r = await page.evaluate(read, [points, TOLERANCE]);
    if (r.ok || Date.now() > deadline) return r.got;
    await new Promise((res) => setTimeout(res, 50));
  }
}

const close = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= TOLERANCE);

describe("agent on an X11 desktop", () => {
  let dir, xvfb, win, signal, agent, browser, page;
  before(async () => {
    dir = tempDir();
    xvfb = await startXvfb(W, H);
    win = new Proc(bin("zevrin-x11-window"), [], { env: { DISPLAY: xvfb.display } });
    await win.waitFor(new RegExp(`^ready ${W} ${H}$`), 10000);
    signal = await startSignal(dir);
    agent = await startAgentWith(["-v"], dir, signal.url, { DISPLAY: xvfb.display });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    await signal?.stop();
    await win?.stop();
    await xvfb?.stop();
    cleanup(dir);
  });

  test("the console shows the X screen", async () => {
    page = await openConsole(browser, signal, agent, { technician: "Ana" });
    await page.waitForFunction(
      () => window.zevrin.state === "connected" && window.zevrin.displays && window.zevrin.frames > 0,
      null,
      { timeout: 20000 },
    );
    await agent.waitFor(/\*\*\* SPOJEN: Ana \(ID \+ lozinka\) – sesija \S+ \*\*\*/, 5000);
    const z = await page.evaluate(() => ({ displays: window.zevrin.displays, size: window.zevrin.size }));
    assert.equal(z.displays.length, 1);
    assert.equal(z.displays[0].w, W);
    assert.equal(z.displays[0].h, H);
    // The picture keeps the screen's proportions, whatever the viewport's size.
    assert.ok(z.size.w > 0 && z.size.w <= W, `picture ${JSON.stringify(z.size)}`);
    assert.ok(Math.abs(z.size.w / z.size.h - W / H) < 0.01, `picture ${JSON.stringify(z.size)}`);
    // Tiles may still be arriving: wait until every quarter shows its colour.
    const got = await waitPixels(page, quarters);
    quarters.forEach((q, i) => assert.ok(close(got[i], q.rgb), `${q.name}: got ${got[i]}, want ${q.rgb}`));
  });

  test("keys pressed in the console arrive as X key events", async () => {
    assert.ok(page, "no console page");
    await page.focus("#screen");
    // Browser key code -> the X keycode (evdev code + 8) and keysym of Xvfb's default map.
    const keys = [
      ["KeyA", 38, "a"],
      ["Digit5", 14, "5"],
      ["Enter", 36, "Return"],
      ["ArrowLeft", 113, "Left"],
    ];
    for (const [code, keycode, sym] of keys) {
      const from = win.lines.length;
      await page.keyboard.press(code);
      await win.waitFor(new RegExp(`^key press ${keycode} ${sym}$`), 10000, from);
      await win.waitFor(new RegExp(`^key release ${keycode} ${sym}$`), 10000, from);
    }
    await agent.waitFor(/ulaz: tipka KeyA dolje/, 5000);
    // Nothing but these keys came in: each pressed and released once.
    assert.equal(win.count(/^key press /), keys.length, win.output());
    assert.equal(win.count(/^key release /), keys.length, win.output());
  });

  test("a change on the X screen reaches the canvas", async () => {
    assert.ok(page, "no console page");
    // The space bar makes the window turn its colours on by one quarter.
    const from = win.lines.length;
    await page.focus("#screen");
    await page.keyboard.press("Space");
    await win.waitFor(/^drawn 1$/, 10000, from);
    const turned = quarters.map((q, i) => ({ ...q, rgb: quarters[(i + 1) % 4].rgb }));
    const got = await waitPixels(page, turned);
    turned.forEach((q, i) => assert.ok(close(got[i], q.rgb), `${q.name}: got ${got[i]}, want ${q.rgb}`));
  });

  test("text pasted into the console is typed on the X screen", async () => {
    assert.ok(page, "no console page");
    const from = win.lines.length;
    // The console sends a paste on the canvas as "txt".
    await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.setData("text/plain", text);
      const c = document.getElementById("screen");
      c.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    }, "Zg5č");
    // č has a legacy keysym (ccaron) and a Unicode one (U010D); either types it.
    await win.waitFor(/^key release \d+ (ccaron|U010D)$/, 10000, from);
    // Z comes through the layout's own key, with Shift held for it.
    const typed = win.lines
      .slice(from)
      .map((l) => l.match(/^key press \d+ (\S+)$/))
      .filter((m) => m && m[1] !== "Shift_L" && m[1] !== "Shift_R")
      .map((m) => m[1]);
    assert.deepEqual(typed.map((k) => (k === "ccaron" ? "U010D" : k)), ["Z", "g", "5", "U010D"], win.output());
    await agent.waitFor(/ulaz: tekst \(4 znakova\)/, 5000);
  });

  test("the pointer moves, clicks and turns the wheel where the console points", async () => {
    assert.ok(page, "no console page");
    const size = await page.evaluate(() => window.zevrin.size);
    // A picture point, and the screen position the agent maps it to.
    const px = Math.floor(size.w * 0.6);
    const py = Math.floor(size.h * 0.15);
    const ex = Math.floor((W * (2 * px + 1)) / (2 * size.w));
    const ey = Math.floor((H * (2 * py + 1)) / (2 * size.h));
    const r = await page.evaluate(() => {
      const b = document.getElementById("screen").getBoundingClientRect();
      return { left: b.left, top: b.top, width: b.width, height: b.height };
    });
    const cx = r.left + ((px + 0.5) * r.width) / size.w;
    const cy = r.top + ((py + 0.5) * r.height) / size.h;
    const near = (line, x, y) => {
      const m = line.match(/(-?\d+) (-?\d+)$/);
      return Math.abs(Number(m[1]) - x) <= 1 && Math.abs(Number(m[2]) - y) <= 1;
    };

    let from = win.lines.length;
    await page.mouse.move(cx, cy);
    const moved = await waitLine(win, /^motion /, (l) => near(l, ex, ey), from);
    assert.ok(moved, `no motion to ${ex} ${ey}:\n${win.lines.slice(from).join("\n")}`);

    from = win.lines.length;
    await page.mouse.down({ button: "left" });
    const press = await win.waitFor(/^button press 1 /, 10000, from);
    assert.ok(near(press, ex, ey), press);
    await page.mouse.up({ button: "left" });
    const release = await win.waitFor(/^button release 1 /, 10000, from);
    assert.ok(near(release, ex, ey), release);

    from = win.lines.length;
    await page.mouse.down({ button: "right" });
    await page.mouse.up({ button: "right" });
    await win.waitFor(/^button press 3 /, 10000, from);
    await win.waitFor(/^button release 3 /, 10000, from);

    // One notch forward (the page scrolls up) is X button 4, one back button 5.
    from = win.lines.length;
    await page.mouse.wheel(0, -100);
    await win.waitFor(/^button release 4 /, 10000, from);
    await page.mouse.wheel(0, 100);
    await win.waitFor(/^button release 5 /, 10000, from);
    assert.equal(win.lines.slice(from).filter((l) => /^button press [45] /.test(l)).length, 2, win.output());
  });

  test("keys and buttons held at the end of the session are released", async () => {
    assert.ok(page, "no console page");
    const from = win.lines.length;
    const agentFrom = agent.lines.length;
    // Sent past the console's own bookkeeping, so only the agent can release them.
    await page.evaluate(() => {
      window.zevrin.sendCtrl({ t: "k", c: "ShiftLeft", d: true });
      window.zevrin.sendCtrl({ t: "b", b: 0, d: true });
    });
    await win.waitFor(/^key press 50 Shift_L$/, 10000, from);
    await win.waitFor(/^button press 1 /, 10000, from);
    await page.close();
    page = null;
    await win.waitFor(/^key release 50 Shift_L$/, 20000, from);
    await win.waitFor(/^button release 1 /, 20000, from);
    await agent.waitFor(/Otpuštene zaglavljene tipke: \[ShiftLeft\], tipke miša: \[0\]/, 5000, agentFrom);
    await agent.waitFor(/\*\*\* ODSPOJEN: Ana – /, 20000, agentFrom);
  });
});

// Waits until a line matching re (from line `from` on) also passes ok; the
// pointer may pass through other positions on its way.
async function waitLine(proc, re, ok, from, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let i = from;
  while (Date.now() < deadline) {
    const line = await proc.waitFor(re, deadline - Date.now(), i).catch(() => null);
    if (!line) return null;
    if (ok(line)) return line;
    i = proc.lines.indexOf(line, i) + 1;
  }
  return null;
}
