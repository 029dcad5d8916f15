// File transfer between the console in Chromium and the demo agent over the
// real "file" data channel: the start page and folders, downloads and
// uploads (picked and dropped) of 0 B to 20 MiB checked by SHA-256, two at
// once, cancel in both directions and a channel closed mid-upload (no
// partial file left), hostile names, and view-only. (200 MiB each way, with
// the agent's memory during the transfer, is bench/files; that the channel
// never holds a download in memory is tests/files.)
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { closeSync, createReadStream, existsSync, mkdirSync, openSync, readdirSync, readFileSync, symlinkSync, truncateSync, writeFileSync, writeSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { cleanup, launchBrowser, openConsole, startAgent, startSignal, tempDir } from "./lib.mjs";

const MiB = 1 << 20;

// A file of random bytes; resolves with its SHA-256.
function makeFile(file, size) {
  const h = createHash("sha256");
  const fd = openSync(file, "w");
  for (let left = size; left > 0; ) {
    const block = randomBytes(Math.min(left, 4 * MiB));
    writeSync(fd, block);
    h.update(block);
    left -= block.length;
  }
  closeSync(fd);
  return h.digest("hex");
}

function sha256(file) {
  return new Promise((resolve, reject) => {
    const h = createHash("sha256");
    createReadStream(file).on("data", (d) => h.update(d)).on("end", () => resolve(h.digest("hex"))).on("error", reject);
  });
}

// Waits (with a limit) until a folder holds exactly the given names.
async function waitFolder(dir, want, what, ms = 15000) {
  const end = Date.now() + ms;
  let got;
  while (Date.now() < end) {
    got = readdirSync(dir).sort();
    if (JSON.stringify(got) === JSON.stringify([...want].sort())) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what}: ${dir} holds ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

async function fileConsole(browser, signal, agent) {
  const page = await openConsole(browser, signal, agent);
  await page.waitForFunction(() => window.zevrin.state === "connected" && window.zevrin.files.places.length > 0, null, { timeout: 20000 });
  await page.click("#file-toggle");
  return page;
}

async function listFolder(page, dir) {
  await page.evaluate((d) => window.zevrin.fileList(d), dir);
  await page.waitForFunction((d) => window.zevrin.files.path === d, dir, { timeout: 10000 });
}

// Waits until transfer id has ended; returns it.
async function settled(page, id, ms = 120000) {
  await page.waitForFunction((i) => {
    const t = window.zevrin.files.transfers[i];
    return t && t.state !== "running" && t.state !== "waiting";
  }, id, { timeout: ms, polling: 100 });
  return page.evaluate((i) => window.zevrin.files.transfers[i], id);
}

// Waits until transfer id has moved at least n bytes.
async function moved(page, id, n) {
  await page.waitForFunction(([i, n]) => {
    const t = window.zevrin.files.transfers[i];
    return t && t.done >= n;
  }, [id, n], { timeout: 60000, polling: 20 });
}

// Sends raw requests on the page's file channel and collects the answers.
function rawChannel(page) {
  return page.evaluate(() => {
    const ch = window.zevrin.fileChannel;
    window.rawAnswers = [];
    ch.addEventListener("message", (ev) => {
      if (typeof ev.data === "string") window.rawAnswers.push(JSON.parse(ev.data));
    });
  });
}

describe("file transfer", () => {
  let dir, home, data, signal, agent, browser;
  const sums = {};
  const sizes = { "zero.bin": 0, "one.bin": 1, "mega.bin": MiB, "twenty.bin": 20 * MiB };

  before(async () => {
    dir = tempDir();
    home = path.join(dir, "home");
    for (const f of ["Desktop", "Preuzeto", "Dokumenti", ".config"]) mkdirSync(path.join(home, f), { recursive: true });
    writeFileSync(path.join(home, ".config/user-dirs.dirs"),
      'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOWNLOAD_DIR="$HOME/Preuzeto"\nXDG_DOCUMENTS_DIR="$HOME/Dokumenti"\n');
    data = path.join(dir, "data");
    mkdirSync(path.join(data, "mapa"), { recursive: true });
    for (const [name, size] of Object.entries(sizes)) sums[name] = makeFile(path.join(data, name), size);
    // Cancelled and cut off long before its end: sparse, never checked.
    closeSync(openSync(path.join(data, "large.bin"), "w"));
    truncateSync(path.join(data, "large.bin"), 200 * MiB);
    signal = await startSignal(dir);
    agent = await startAgent(dir, signal.url, ["-v"], { HOME: home, XDG_CONFIG_HOME: path.join(home, ".config") });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    await signal?.stop();
    if (dir) cleanup(dir);
  });

  test("the start page and a folder", async () => {
    const page = await fileConsole(browser, signal, agent);
    const places = await page.evaluate(() => window.zevrin.files.places);
    assert.deepEqual(places.slice(0, 3), [
      { n: "Radna površina", p: path.join(home, "Desktop") },
      { n: "Preuzimanja", p: path.join(home, "Preuzeto") },
      { n: "Dokumenti", p: path.join(home, "Dokumenti") },
    ]);
    assert.ok(places.some((p) => p.p === "/" && /^Lokalni disk \(\/\)$/.test(p.n)), JSON.stringify(places));
    assert.equal(await page.locator("#file-list tr").count(), places.length);
    // Into a folder by its row, and back up.
    writeFileSync(path.join(home, "Dokumenti", "b.txt"), "b");
    mkdirSync(path.join(home, "Dokumenti", "c"));
    await page.click(`#file-list tr[data-path="${path.join(home, "Dokumenti")}"] td`);
    await page.waitForFunction((d) => window.zevrin.files.path === d, path.join(home, "Dokumenti"), { timeout: 10000 });
    const files = await page.evaluate(() => window.zevrin.files);
    assert.deepEqual(files.entries.map((e) => [e.n, !!e.d, e.s]), [["c", true, 0], ["b.txt", false, 1]]);
    assert.equal(files.parent, home);
    assert.match(await page.textContent("#file-path"), /Dokumenti$/);
    await page.click("#file-up");
    await page.waitForFunction((d) => window.zevrin.files.path === d, home, { timeout: 10000 });
    // A folder that cannot be listed says why.
    await page.evaluate(() => window.zevrin.fileList("/nema/takve/mape"));
    await page.waitForFunction(() => window.zevrin.files.error !== "", null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => window.zevrin.files.error), "open /nema/takve/mape: No such file or directory");
    await page.close();
  });

  test("downloads of 0 B, 1 B, 1 MiB and 20 MiB arrive intact", async () => {
    const page = await fileConsole(browser, signal, agent);
    await listFolder(page, data);
    for (const name of ["zero.bin", "one.bin", "mega.bin", "twenty.bin"]) {
      const t0 = Date.now();
      const [dl] = await Promise.all([
        page.waitForEvent("download", { timeout: 60000 }),
        page.click(`#file-list tr[data-path="${path.join(data, name)}"] .file-get`),
      ]);
      assert.equal(dl.suggestedFilename(), name);
      assert.equal(await sha256(await dl.path()), sums[name], name);
      if (name === "twenty.bin") console.log(`20 MiB download: ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    }
    // The progress bar shows the whole file.
    const bar = page.locator('#file-transfers li[data-kind="download"][data-state="done"] progress').first();
    assert.equal(await bar.evaluate((b) => b.value === b.max), true);
    await agent.waitFor(/Tehničar preuzima datoteku: .*twenty\.bin \(20\.0 MB\)/, 1000);
    await page.close();
  });

  test("uploads of 0 B, 1 B, 1 MiB and 20 MiB are stored intact", async () => {
    const target = path.join(dir, "in");
    mkdirSync(target);
    const page = await fileConsole(browser, signal, agent);
    await listFolder(page, target);
    const names = ["zero.bin", "one.bin", "mega.bin", "twenty.bin"];
    const t0 = Date.now();
    await page.setInputFiles("#file-upload", names.map((n) => path.join(data, n)));
    const ids = await page.evaluate(() => Object.keys(window.zevrin.files.transfers).map(Number));
    assert.equal(ids.length, 4);
    for (const id of ids) {
      const t = await settled(page, id);
      assert.equal(t.state, "done", JSON.stringify(t));
      assert.equal(t.path, path.join(target, t.name));
      assert.equal(await sha256(t.path), sums[t.name], t.name);
    }
    console.log(`4 uploads, 21 MiB in all: ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    await waitFolder(target, names, "no temporary file is left");
    // The same name again is stored beside it, and the listing shows both.
    await page.setInputFiles("#file-upload", [path.join(data, "one.bin")]);
    const again = await settled(page, 5);
    assert.equal(again.path, path.join(target, "one (2).bin"));
    await page.waitForFunction(() => window.zevrin.files.entries.some((e) => e.n === "one (2).bin"), null, { timeout: 10000 });
    // Files dropped on the panel go the same way.
    const dropped = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["spušteno"], "drop.txt"));
      return dt;
    });
    await page.dispatchEvent("#file-panel", "drop", { dataTransfer: dropped });
    const drop = await settled(page, 6);
    assert.equal(drop.path, path.join(target, "drop.txt"));
    assert.equal(readFileSync(drop.path, "utf8"), "spušteno");
    await page.close();
  });

  test("a download and an upload at once", async () => {
    const target = path.join(dir, "both");
    mkdirSync(target);
    const page = await fileConsole(browser, signal, agent);
    await listFolder(page, target);
    await page.evaluate(() => {
      window.overlap = false;
      window.watch = setInterval(() => {
        const ts = Object.values(window.zevrin.files.transfers);
        if (ts.filter((t) => t.state === "running" && t.done > 0).length >= 2) window.overlap = true;
      }, 5);
    });
    const [dl] = await Promise.all([
      page.waitForEvent("download", { timeout: 60000 }),
      page.evaluate((p) => window.zevrin.fileDownload(p), path.join(data, "twenty.bin")),
      page.setInputFiles("#file-upload", [path.join(data, "twenty.bin")]),
    ]);
    assert.equal(await sha256(await dl.path()), sums["twenty.bin"]);
    const upId = await page.evaluate(() =>
      Number(Object.entries(window.zevrin.files.transfers).find(([, t]) => t.kind === "upload")[0]));
    const up = await settled(page, upId);
    assert.equal(up.state, "done");
    assert.equal(await sha256(up.path), sums["twenty.bin"]);
    assert.ok(await page.evaluate(() => window.overlap), "the two transfers never ran at the same time");
    await page.close();
  });

  test("cancel in the middle of each direction", async () => {
    const target = path.join(dir, "cancel");
    mkdirSync(target);
    const page = await fileConsole(browser, signal, agent);
    await listFolder(page, target);
    let saved = 0;
    page.on("download", () => saved++);
    // Download.
    const down = await page.evaluate((p) => window.zevrin.fileDownload(p), path.join(data, "large.bin"));
    await moved(page, down, 4 * MiB);
    await page.click(`#file-transfers li[data-id="${down}"] .file-cancel`);
    // Upload.
    await page.setInputFiles("#file-upload", [path.join(data, "large.bin")]);
    const up = down + 1;
    await moved(page, up, 4 * MiB);
    await page.click(`#file-transfers li[data-id="${up}"] .file-cancel`);
    await waitFolder(target, [], "the cancelled upload left its temporary file");
    assert.equal((await settled(page, down)).state, "cancelled");
    assert.equal((await settled(page, up)).state, "cancelled");
    // The channel goes on working.
    await page.setInputFiles("#file-upload", [path.join(data, "one.bin")]);
    assert.equal((await settled(page, up + 1)).state, "done");
    await waitFolder(target, ["one.bin"], "the upload after the cancel");
    assert.equal(saved, 0);
    await page.close();
  });

  test("a channel closed in the middle of an upload leaves nothing", async () => {
    const target = path.join(dir, "cut");
    mkdirSync(target);
    const page = await fileConsole(browser, signal, agent);
    await listFolder(page, target);
    await page.setInputFiles("#file-upload", [path.join(data, "large.bin")]);
    await moved(page, 1, 8 * MiB);
    await page.evaluate(() => window.zevrin.fileChannel.close());
    assert.equal((await settled(page, 1)).state, "failed");
    await waitFolder(target, [], "the cut-off upload left its temporary file");
    await page.close();
  });

  test("hostile names stay in the chosen folder; bad requests get the errors", async () => {
    const target = path.join(dir, "hostile");
    mkdirSync(target);
    writeFileSync(path.join(dir, "outside.txt"), "keep");
    symlinkSync(path.join(dir, "outside.txt"), path.join(target, "evil"));
    symlinkSync(path.join(dir, "through-link"), path.join(target, "dangling"));
    const outsideBefore = readdirSync(dir).sort();
    const etcHadX = existsSync("/etc/x");
    const page = await fileConsole(browser, signal, agent);
    await rawChannel(page);
    const requests = [
      ["../x", target, "done", path.join(target, "x")],
      ["/etc/x", target, "done", path.join(target, "x (2)")],
      ["a/b", target, "done", path.join(target, "b")],
      ["a\u0000b", target, "done", path.join(target, "a_b")],
      ["evil", target, "done", path.join(target, "evil (2)")],
      ["dangling", target, "done", path.join(target, "dangling (2)")],
      ["x", "relative/dir", "err", "neispravan zahtjev"],
      ["x", path.join(dir, "nope"), "err", `mapa ${path.join(dir, "nope")} ne postoji`],
    ];
    const answers = await page.evaluate(async (reqs) => {
      const ch = window.zevrin.fileChannel;
      const out = [];
      let id = 100;
      for (const [name, dir] of reqs) {
        id++;
        const n = window.rawAnswers.length;
        ch.send(JSON.stringify({ t: "put", id, name, size: 3, dir }));
        const piece = new Uint8Array(7);
        new DataView(piece.buffer).setUint32(0, id);
        piece.set([98, 97, 100], 4);
        ch.send(piece);
        ch.send(JSON.stringify({ t: "end", id }));
        const end = Date.now() + 10000;
        while (window.rawAnswers.length === n && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
        out.push(window.rawAnswers[n] || null);
      }
      return out;
    }, requests.map(([n, d]) => [n, d]));
    requests.forEach(([name, , kind, want], i) => {
      const a = answers[i];
      assert.ok(a, `no answer for ${JSON.stringify(name)}`);
      assert.equal(a.t, kind, JSON.stringify(a));
      assert.equal(kind === "done" ? a.path : a.e, want, JSON.stringify(name));
      if (kind === "done") assert.equal(readFileSync(a.path, "utf8"), "bad");
    });
    assert.equal(readFileSync(path.join(dir, "outside.txt"), "utf8"), "keep");
    assert.ok(!existsSync(path.join(dir, "through-link")));
    assert.deepEqual(readdirSync(dir).sort(), outsideBefore);
    assert.equal(existsSync("/etc/x"), etcHadX);
    // A size out of range is refused before anything is created.
    const refused = await page.evaluate(async () => {
      const n = window.rawAnswers.length;
      window.zevrin.fileChannel.send(JSON.stringify({ t: "put", id: 200, name: "big", size: -1, dir: "/tmp" }));
      const end = Date.now() + 10000;
      while (window.rawAnswers.length === n && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
      return window.rawAnswers[n];
    });
    assert.deepEqual(refused, { e: "neispravan zahtjev", id: 200, t: "err" });
    await page.close();
  });
});

describe("view-only", () => {
  let dir, signal, agent, browser;
  before(async () => {
    dir = tempDir();
    signal = await startSignal(dir);
    agent = await startAgent(dir, signal.url, ["-no-input"]);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    await signal?.stop();
    if (dir) cleanup(dir);
  });

  test("the file channel is refused and closed", async () => {
    const from = agent.lines.length;
    const page = await openConsole(browser, signal, agent);
    await agent.waitFor(/Prijenos datoteka nije dopušten \(samo gledanje\)/, 20000, from);
    await page.waitForFunction(() => window.zevrin.fileChannel && window.zevrin.fileChannel.readyState === "closed", null, { timeout: 10000 });
    assert.deepEqual(await page.evaluate(() => window.zevrin.files.places), []);
    await page.close();
  });
});
