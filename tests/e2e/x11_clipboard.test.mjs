// The clipboard between the console in Chromium and the agent on a real X
// server (a private Xvfb), with the project's test X client
// (zevrin-x11-clip) as another program of that desktop: its copies reach the
// console's panel, and the console's texts are pasted by it.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Proc, bin, cleanup, launchBrowser, openConsole, startAgentWith, startSignal, startXvfb, tempDir } from "./lib.mjs";

describe("clipboard on an X11 desktop", () => {
  let dir, xvfb, signal, agent, browser, page;
  let files = 0;
  const owners = [];

  // The test client copies text; resolves once it owns the selection.
  async function copyOnX(text) {
    const file = path.join(dir, `copy${++files}`);
    writeFileSync(file, text);
    const owner = new Proc(bin("zevrin-x11-clip"), ["own", file], { env: { DISPLAY: xvfb.display } });
    owners.push(owner);
    await owner.waitFor(/^owned$/, 10000);
    return owner;
  }

  // The test client pastes until it gets want (the agent writes a moment
  // after the console sent); resolves with what it got last.
  async function pasteOnX(want, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const file = path.join(dir, `paste${++files}`);
      const reader = new Proc(bin("zevrin-x11-clip"), ["get", file], { env: { DISPLAY: xvfb.display } });
      const line = await reader.waitFor(/^(got|refused|timeout)/, 10000).catch((e) => e.message);
      await reader.stop();
      const got = line.startsWith("got") ? readFileSync(file, "utf8") : null;
      if (got === want || Date.now() > deadline) return got;
      await new Promise((res) => setTimeout(res, 50));
    }
  }

  before(async () => {
    dir = tempDir();
    xvfb = await startXvfb(640, 480);
    signal = await startSignal(dir);
    agent = await startAgentWith([], dir, signal.url, { DISPLAY: xvfb.display });
    browser = await launchBrowser();
    page = await openConsole(browser, signal, agent, { technician: "Ana" });
    await page.waitForSelector("#clip-panel:not([hidden])", { timeout: 20000 });
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    for (const o of owners) await o.stop();
    await signal?.stop();
    await xvfb?.stop();
    cleanup(dir);
  });

  test("text copied by another X client reaches the console", async () => {
    const text = "Kopirano na X-u: Čćđšž € 中文 😀 𝄞\n<&>";
    await copyOnX(text);
    await page.waitForFunction((t) => window.zevrin.clip === t, text, { timeout: 10000 });
    assert.equal(await page.inputValue("#clip-remote"), text);
  });

  test("text from the console is pasted by another X client, and does not come back", async () => {
    const before = await page.evaluate(() => window.zevrin.clips);
    const text = "Iz konzole: Đuro 🎉 𝄞 ✓";
    await page.fill("#clip-local", text);
    await page.click("#clip-send");
    assert.equal(await pasteOnX(text), text);
    // A copy after it is the next text that the console receives.
    const next = "sljedeći";
    await copyOnX(next);
    await page.waitForFunction((t) => window.zevrin.clip === t, next, { timeout: 10000 });
    assert.equal(await page.evaluate(() => window.zevrin.clips), before + 1);
  });

  test("a text of 200 kB goes both ways whole", async () => {
    // Near the largest control message (the channel takes 256 KiB).
    const lines = [];
    for (let i = 0, bytes = 0; bytes < 200000; i++) {
      lines.push(`${i} čćž 😀\n`);
      bytes += Buffer.byteLength(lines[i]);
    }
    const big = lines.join("");
    await copyOnX(big);
    await page.waitForFunction((n) => window.zevrin.clip && window.zevrin.clip.length === n, big.length, { timeout: 20000 });
    assert.ok((await page.evaluate(() => window.zevrin.clip)) === big, "the text changed on its way");

    const back = big.replaceAll("čćž", "ČĆŽ");
    // (Typed into the box by the page: filling it through the driver takes too long.)
    await page.evaluate((t) => (document.getElementById("clip-local").value = t), back);
    await page.click("#clip-send");
    assert.ok((await pasteOnX(back, 20000)) === back, "the pasted text is not the console's");
  });
});
