// The reference server's devices page in Chromium with the real demo agent:
// its inventory snapshot stored and shown, the program list kept when a
// later snapshot comes without it, the log package asked for from the page
// and uploaded with its token (another token refused), and a restart asked
// with the agent's answer shown. The agent's telemetry schedule runs 300
// times faster: a snapshot 67 ms after registering, then every 3 s.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import os from "node:os";
import { after, before, describe, test } from "node:test";
import { cleanup, launchBrowser, startAgent, startSignal, tempDir } from "./lib.mjs";

const admin = "admin-tajna";

describe("devices page", () => {
  let dir, signal, agent, browser, page, id;
  const api = (method, path) =>
    fetch(`http://127.0.0.1:${signal.port}${path}`, { method, headers: { Authorization: "Bearer " + admin } });
  const device = async () => (await api("GET", "/api/devices?id=" + id)).json();

  before(async () => {
    dir = tempDir();
    signal = await startSignal(dir, ["-admin-token", admin]);
    agent = await startAgent(dir, signal.url, ["-v"], { ZEVRIN_TELEMETRY_TIME_SCALE: "300" });
    id = agent.id.replace(/ /g, "");
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(signal.page + "devices.html");
    await page.fill("#admin-token", admin);
    await page.click("#token-form button[type=submit]");
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    await signal?.stop();
    if (dir) cleanup(dir);
  });

  test("the snapshot is stored and shown, and a later one without programs keeps the list", async () => {
    const first = await agent.waitFor(/Telemetrija poslana \(\d+ B, programa [1-9]\d*\)/, 15000);
    const programs = Number(first.match(/programa (\d+)/)[1]);
    const row = page.locator(`#devices tr[data-id="${id}"]`);
    await page.waitForFunction((id) => {
      const r = document.querySelector(`#devices tr[data-id="${id}"]`);
      return r && r.cells[3].textContent !== "—";
    }, id, { timeout: 15000 });
    const cells = await row.locator("td").allTextContents();
    assert.equal(cells[0], agent.id);
    assert.equal(cells[1], os.hostname());
    assert.equal(cells[2], "na vezi");
    assert.equal(cells[8], String(programs));

    await row.click();
    await page.waitForFunction((n) => document.querySelectorAll("#programs tbody tr").length === n,
      programs, { timeout: 10000 });
    const facts = await page.locator("#facts").textContent();
    assert.match(facts, new RegExp("Računalo" + os.hostname()));
    assert.match(facts, /Verzija agenta0\.6\.6/);
    assert.match(facts, /Arhitekturaamd64/);

    // The next snapshot, 15 minutes (here 3 s) on: the hash without the list.
    const from = agent.lines.length;
    await agent.waitFor(/Telemetrija poslana \(\d+ B, programa 0\)/, 15000, from);
    const before = (await device()).telemetry;
    let now = before;
    for (let i = 0; i < 100 && now.received === before.programsReceived; i++) {
      await new Promise((r) => setTimeout(r, 100));
      now = (await device()).telemetry;
    }
    assert.notEqual(now.received, now.programsReceived, "a later snapshot arrived");
    assert.equal(now.snapshot.programs.length, programs);
    await page.locator(`#devices tr[data-id="${id}"]`).click();
    await page.waitForFunction((n) => document.querySelectorAll("#programs tbody tr").length === n,
      programs, { timeout: 10000 });
    assert.match(await page.textContent("#programs-title"), /– popis od /);
  });

  test("the log package arrives with the token it was asked with, and another token is refused", async () => {
    const from = agent.lines.length;
    await page.click("#ask-logs");
    const sent = await agent.waitFor(/Zapisi poslani serveru na zahtjev \(\d+ kB\)/, 15000, from);
    await page.waitForFunction(() => !document.getElementById("get-logs").disabled, null, { timeout: 10000 });
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#get-logs")]);
    const zip = readFileSync(await download.path());
    assert.equal(zip.subarray(0, 2).toString(), "PK");
    assert.equal(Math.floor(zip.length / 1024), Number(sent.match(/\((\d+) kB\)/)[1]));
    assert.equal((await device()).logs.size, zip.length);
    assert.ok(zip.includes(Buffer.from("info.txt")) && zip.includes(Buffer.from("ovaj-proces.log")));

    const wrong = await fetch(`http://127.0.0.1:${signal.port}/agent/logs?token=0123456789abcdef0123456789abcdef`,
      { method: "POST", headers: { "Content-Type": "application/zip" }, body: zip });
    assert.equal(wrong.status, 403);
    assert.match(await wrong.text(), /žeton za slanje zapisa nije valjan/);
    assert.equal((await device()).logs.size, zip.length, "the package stays");
  });

  test("a restart is asked and cancelled from the page, with the agent's answers", async () => {
    const from = agent.lines.length;
    await page.fill("#reboot-delay", "120");
    await page.fill("#reboot-technician", "Ana");
    await page.click("#reboot");
    await agent.waitFor(/Demo: restart zatražio Ana \(odgoda 120 s, otkazivanje false\) – ništa se ne radi/, 10000, from);
    await page.waitForFunction(() => /restart za 120 s zatraženo .* – prihvaćeno/.test(
      document.getElementById("reboot-state").textContent), null, { timeout: 15000 });
    await page.click("#reboot-cancel");
    await agent.waitFor(/Demo: restart zatražio Ana \(odgoda 0 s, otkazivanje true\)/, 10000, from);
    await page.waitForFunction(() => /otkazivanje zatraženo .* – prihvaćeno/.test(
      document.getElementById("reboot-state").textContent), null, { timeout: 15000 });
  });
});
