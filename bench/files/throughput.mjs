// File-channel throughput against the raw data channel of the same build, in
// one run inside tools/netns-run, with a 200 MiB file each way:
//   download: fileChannel ("get" of a file on disk) against the same agent
//             sending raw 61,444-byte messages with the same pacing;
//   upload:   Chromium sending "put" and pieces to fileChannel (stored on
//             disk) against Chromium sending the same messages to a raw sink.
// Both senders keep at most about 1 MiB queued and wait for the low-water
// event at 256 KiB. Prints the rates in MB/s (10^6 bytes), the ratios
// (goal: at least 0.8 both ways), and the agent's resident memory before the
// first file transfer and its peak during the file transfers (the file is
// 200 MiB; the peak stays near the start).
//   node throughput.mjs --agent PATH [--mib 200] [--rounds 2]
import { closeSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { Agent, agentPath, assert, launchBrowser, log } = await import(path.join(here, '../../tests/webrtc/lib.mjs'));

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
}
const MiB = 1 << 20;
const size = arg('mib', 200) * MiB;
const rounds = arg('rounds', 2);
const piece = 61440;
const count = Math.ceil(size / piece);

const dir = mkdtempSync(path.join(os.tmpdir(), 'zevrin-files-bench-'));
const source = path.join(dir, 'source.bin');
{
  const fd = openSync(source, 'w');
  for (let left = size; left > 0; left -= 4 * MiB) writeSync(fd, randomBytes(Math.min(left, 4 * MiB)));
  closeSync(fd);
}

// Installed in the page: one peer connection with the channels "raw" and
// "file", and the console's side of both reduced to counting (no Blob), so
// that only the agent's side differs between them.
const PAGE = `
window.B = (() => {
  const high = 1 << 20, low = 256 << 10;
  let pc;
  const ch = {};
  function paced(c, n, make) {
    return new Promise((resolve) => {
      c.bufferedAmountLowThreshold = low;
      let i = 0;
      const pump = () => {
        while (i < n && c.bufferedAmount <= high) c.send(make(i++));
        if (i < n) c.onbufferedamountlow = () => { c.onbufferedamountlow = null; pump(); };
        else resolve();
      };
      pump();
    });
  }
  function next(c, pred) {
    return new Promise((resolve) => {
      const on = (e) => { if (pred(e.data)) { c.removeEventListener('message', on); resolve(e.data); } };
      c.addEventListener('message', on);
    });
  }
  const parse = (d) => (typeof d === 'string' ? JSON.parse(d) : {});
  return {
    async offer() {
      pc = new RTCPeerConnection();
      for (const label of ['raw', 'file']) {
        ch[label] = pc.createDataChannel(label);
        ch[label].binaryType = 'arraybuffer';
      }
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((res) => {
        if (pc.iceGatheringState === 'complete') return res();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && res());
        setTimeout(res, 10000);
      });
      return pc.localDescription.sdp;
    },
    async answer(sdp) {
      await pc.setRemoteDescription({ type: 'answer', sdp });
      const end = Date.now() + 15000;
      while (Date.now() < end) {
        if (Object.values(ch).every((c) => c.readyState === 'open')) return true;
        await new Promise((r) => setTimeout(r, 50));
      }
      return false;
    },
    // Counts n messages on "raw" from the first to the last.
    rawDown(n) {
      const c = ch.raw;
      return new Promise((resolve) => {
        let got = 0, bytes = 0, t0 = 0;
        c.onmessage = (e) => {
          if (typeof e.data === 'string') return;
          if (got === 0) t0 = performance.now();
          got++;
          bytes += e.data.byteLength - 4;
          if (got === n) { c.onmessage = null; resolve({ got, bytes, ms: performance.now() - t0 }); }
        };
      });
    },
    async rawUp(total, pieceBytes) {
      const c = ch.raw;
      const n = Math.ceil(total / pieceBytes);
      const msg = new Uint8Array(4 + pieceBytes);
      const got = next(c, (d) => d === 'got');
      c.send('sink ' + (total + 4 * n));
      const t0 = performance.now();
      await paced(c, n, (i) => {
        const len = Math.min(pieceBytes, total - i * pieceBytes);
        return len === pieceBytes ? msg : msg.subarray(0, 4 + len);
      });
      await got;
      return { bytes: total, ms: performance.now() - t0 };
    },
    async fileDown(id, path) {
      const c = ch.file;
      let bytes = 0, t1 = 0;
      const on = (e) => { if (typeof e.data !== 'string') { bytes += e.data.byteLength - 4; t1 = performance.now(); } };
      c.addEventListener('message', on);
      const end = next(c, (d) => ['end', 'err'].includes(parse(d).t) && parse(d).id === id);
      const t0 = performance.now();
      c.send(JSON.stringify({ t: 'get', id, path }));
      const last = parse(await end);
      c.removeEventListener('message', on);
      return { bytes, ms: performance.now() - t0, last };
    },
    async fileUp(id, total, dir, pieceBytes) {
      const c = ch.file;
      const msg = new Uint8Array(4 + pieceBytes);
      crypto.getRandomValues(msg.subarray(4));
      new DataView(msg.buffer).setUint32(0, id);
      const done = next(c, (d) => parse(d).id === id);
      const t0 = performance.now();
      c.send(JSON.stringify({ t: 'put', id, name: 'up' + id + '.bin', size: total, dir }));
      await paced(c, Math.ceil(total / pieceBytes), (i) => {
        const len = Math.min(pieceBytes, total - i * pieceBytes);
        return len === pieceBytes ? msg : msg.subarray(0, 4 + len);
      });
      c.send(JSON.stringify({ t: 'end', id }));
      const last = parse(await done);
      return { bytes: total, ms: performance.now() - t0, last };
    },
  };
})();
`;

const agent = new Agent(agentPath());
const { browser, page } = await launchBrowser();
let exitCode = 0;
const rate = (r) => r.bytes / 1e6 / (r.ms / 1000);
try {
  await page.evaluate(PAGE);
  const offer = await page.evaluate(() => B.offer());
  agent.send({ cmd: 'offer', sdp: offer, hostAddresses: ['10.77.0.1'] });
  const ans = await agent.waitFor((e) => e.ev === 'answer' || e.ev === 'error', 15000, 'answer');
  assert(ans.ev === 'answer', 'answer: ' + ans.error);
  assert(await page.evaluate((sdp) => B.answer(sdp), ans.sdp), 'channels open');

  const memory = async () => {
    const n = agent.events.length;
    agent.send({ cmd: 'memory' });
    return agent.waitFor((e) => e.ev === 'memory' && agent.events.indexOf(e) >= n, 5000, 'memory');
  };
  const resetPeak = async () => {
    const n = agent.events.length;
    agent.send({ cmd: 'resetPeak' });
    await agent.waitFor((e) => e.ev === 'peakReset' && agent.events.indexOf(e) >= n, 5000, 'peak reset');
  };

  const results = { rawDown: [], fileDown: [], rawUp: [], fileUp: [], startMiB: 0, downPeakMiB: 0, upPeakMiB: 0 };
  let id = 1;
  for (let r = 0; r < rounds; r++) {
    // Raw download.
    const nDone = agent.events.filter((e) => e.ev === 'blastDone').length;
    const rawDown = page.evaluate((n) => B.rawDown(n), count);
    agent.send({ cmd: 'blast', count, size: piece + 4 });
    const rd = await rawDown;
    await agent.waitFor((e) => e.ev === 'blastDone' && agent.events.filter((x) => x.ev === 'blastDone').indexOf(e) >= nDone, 120000, 'blastDone');
    assert(rd.got === count, 'raw download complete: ' + JSON.stringify(rd));
    results.rawDown.push(rate(rd));

    // File download.
    const before = await memory();
    await resetPeak();
    const fd = await page.evaluate(([i, p]) => B.fileDown(i, p), [id++, source]);
    const after = await memory();
    assert(fd.last.t === 'end' && fd.bytes === size, 'file download complete: ' + JSON.stringify(fd));
    results.fileDown.push(rate(fd));
    results.startMiB = results.startMiB || before.rss / MiB;
    results.downPeakMiB = Math.max(results.downPeakMiB, after.peak / MiB);

    // Raw upload.
    const ru = await page.evaluate(([t, p]) => B.rawUp(t, p), [size, piece]);
    results.rawUp.push(rate(ru));

    // File upload.
    await resetPeak();
    const fu = await page.evaluate(([i, t, d, p]) => B.fileUp(i, t, d, p), [id, size, dir, piece]);
    const ua = await memory();
    assert(fu.last.t === 'done', 'file upload stored: ' + JSON.stringify(fu.last));
    rmSync(fu.last.path);
    id++;
    results.fileUp.push(rate(fu));
    results.upPeakMiB = Math.max(results.upPeakMiB, ua.peak / MiB);

    log(`round ${r + 1}: download raw ${results.rawDown[r].toFixed(1)} file ${results.fileDown[r].toFixed(1)} MB/s; ` +
        `upload raw ${results.rawUp[r].toFixed(1)} file ${results.fileUp[r].toFixed(1)} MB/s`);
  }
  const best = (xs) => Math.max(...xs);
  const down = best(results.fileDown) / best(results.rawDown);
  const up = best(results.fileUp) / best(results.rawUp);
  console.log(`RESULT file=${size / MiB}MiB download_raw_MBps=${best(results.rawDown).toFixed(1)} ` +
              `download_file_MBps=${best(results.fileDown).toFixed(1)} download_ratio=${down.toFixed(2)} ` +
              `upload_raw_MBps=${best(results.rawUp).toFixed(1)} upload_file_MBps=${best(results.fileUp).toFixed(1)} ` +
              `upload_ratio=${up.toFixed(2)} rss_start_MiB=${results.startMiB.toFixed(1)} ` +
              `rss_peak_MiB=download:${results.downPeakMiB.toFixed(1)},upload:${results.upPeakMiB.toFixed(1)}`);
  console.log(JSON.stringify({ ...results, downloadRatio: down, uploadRatio: up }));
  await agent.exit();
} catch (e) {
  log('FAIL', e.stack || e);
  exitCode = 1;
} finally {
  await browser.close();
  agent.proc.kill();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(exitCode);
