// Helpers of the WebRTC interop tests: Chromium through playwright-core, the
// C++ echo agent over pipes, and coturn. Run inside tools/netns-run.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { createRequire } from 'node:module';
import dgram from 'node:dgram';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.ZEVRIN_SOURCE_DIR || path.resolve(here, '../..');
const require = createRequire(path.join(sourceDir, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');

export function log(...a) {
  console.log(`[${new Date().toISOString().slice(11, 23)}]`, ...a);
}

export function assert(cond, what) {
  if (!cond) throw new Error('ASSERT: ' + what);
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function launchBrowser({ mdns = false } = {}) {
  const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'];
  if (!mdns) args.push('--disable-features=WebRtcHideLocalIpsWithMdns');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
  const page = await browser.newPage();
  page.on('console', (m) => log('page:', m.text()));
  page.on('pageerror', (e) => log('page error:', e.message));
  await page.goto('about:blank');
  await page.evaluate(PAGE_SCRIPT);
  return { browser, page };
}

// Installed in the page as window.T.
const PAGE_SCRIPT = `
window.T = (() => {
  const pcs = {};
  function gathered(pc, ms) {
    return new Promise((res) => {
      if (pc.iceGatheringState === 'complete') return res(true);
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && res(true));
      setTimeout(() => res(false), ms);
    });
  }
  function pattern(n, seed) {
    const a = new Uint8Array(n);
    for (let i = 0; i < n; i++) a[i] = (i * 7 + seed) & 255;
    return a;
  }
  function sameBytes(a, b) {
    if (!(a instanceof ArrayBuffer)) return false;
    const x = new Uint8Array(a);
    if (x.length !== b.length) return false;
    for (let i = 0; i < x.length; i++) if (x[i] !== b[i]) return false;
    return true;
  }
  function nextMessage(c, ms) {
    return new Promise((res, rej) => {
      const inbox = c._inbox;
      if (inbox.length) return res(inbox.shift());
      const t = setTimeout(() => { c._waiter = null; rej(new Error('no message on ' + c.label + ' in ' + ms + ' ms')); }, ms);
      c._waiter = () => { clearTimeout(t); c._waiter = null; res(inbox.shift()); };
    });
  }
  return {
    async offer(name, cfg, channels) {
      const pc = new RTCPeerConnection(cfg);
      const ch = {};
      for (const [label, opts] of channels) {
        const c = pc.createDataChannel(label, opts || {});
        c.binaryType = 'arraybuffer';
        c._inbox = [];
        c.onmessage = (e) => { c._inbox.push(e.data); if (c._waiter) c._waiter(); };
        ch[label] = c;
      }
      pcs[name] = { pc, ch };
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc, 10000);
      return pc.localDescription.sdp;
    },
    async answer(name, sdp) {
      await pcs[name].pc.setRemoteDescription({ type: 'answer', sdp });
    },
    state(name) {
      const { pc, ch } = pcs[name];
      const chans = {};
      for (const [l, c] of Object.entries(ch)) chans[l] = c.readyState;
      return { connection: pc.connectionState, ice: pc.iceConnectionState, channels: chans };
    },
    async waitOpen(name, ms) {
      const { ch } = pcs[name];
      const deadline = Date.now() + ms;
      while (Date.now() < deadline) {
        if (Object.values(ch).every((c) => c.readyState === 'open')) return true;
        await new Promise((r) => setTimeout(r, 50));
      }
      return false;
    },
    async waitState(name, states, ms) {
      const { pc } = pcs[name];
      const deadline = Date.now() + ms;
      while (Date.now() < deadline) {
        if (states.includes(pc.connectionState)) return pc.connectionState;
        await new Promise((r) => setTimeout(r, 50));
      }
      return pc.connectionState;
    },
    async waitChannelsClosed(name, ms) {
      const { ch } = pcs[name];
      const deadline = Date.now() + ms;
      while (Date.now() < deadline) {
        if (Object.values(ch).every((c) => c.readyState === 'closed')) return true;
        await new Promise((r) => setTimeout(r, 50));
      }
      return false;
    },
    // Sends each message and checks its echo. kinds: ['text', s] or ['bin', n].
    async echo(name, label, kinds, ms = 10000) {
      const c = pcs[name].ch[label];
      const out = [];
      for (const [kind, v] of kinds) {
        if (kind === 'text') {
          c.send(v);
          const m = await nextMessage(c, ms);
          out.push(typeof m === 'string' && m === v ? 'ok' : 'bad text echo (' + typeof m + ' ' + String(m).length + ')');
        } else {
          const b = pattern(v, v & 255);
          c.send(b);
          const m = await nextMessage(c, ms);
          out.push(sameBytes(m, b) ? 'ok' : 'bad binary echo (' + (m && m.byteLength) + ' of ' + v + ')');
        }
      }
      return out;
    },
    // n numbered text messages at once; returns the echoes in arrival order.
    async burst(name, label, n, ms = 10000) {
      const c = pcs[name].ch[label];
      for (let i = 0; i < n; i++) c.send('m' + i);
      const got = [];
      try {
        for (let i = 0; i < n; i++) got.push(await nextMessage(c, ms));
      } catch (e) {}
      return got;
    },
    send(name, label, text) { pcs[name].ch[label].send(text); },
    async selectedPair(name) {
      const stats = await pcs[name].pc.getStats();
      let pair = null;
      stats.forEach((s) => {
        if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
      });
      if (!pair) return null;
      const l = stats.get(pair.localCandidateId), r = stats.get(pair.remoteCandidateId);
      return { localType: l && l.candidateType, remoteType: r && r.candidateType };
    },
    close(name) { pcs[name].pc.close(); },
    // Opens rounds channels one after another with labels of labelBytes,
    // each closed by the page once it is open unless the agent closes it
    // first; returns how many closed within 5 s each.
    async churn(name, rounds, labelBytes) {
      const pc = pcs[name].pc;
      let closed = 0;
      for (let i = 0; i < rounds; i++) {
        const c = pc.createDataChannel(String(i).padEnd(labelBytes, 'x'));
        const done = await new Promise((res) => {
          const t = setTimeout(() => res(false), 5000);
          c.onclose = () => { clearTimeout(t); res(true); };
          c.onopen = () => setTimeout(() => c.readyState === 'open' && c.close(), 20);
        });
        if (done) closed++;
      }
      return closed;
    },
    // Opens n channels at once and keeps them; after ms, how many are open.
    async hold(name, n, ms) {
      const { pc, ch } = pcs[name];
      const held = [];
      for (let i = 0; i < n; i++) held.push(pc.createDataChannel('held' + i));
      await new Promise((r) => setTimeout(r, ms));
      const open = held.filter((c) => c.readyState === 'open').length;
      held.forEach((c) => c.close());
      return open;
    },
    // Throughput of n messages of size bytes from one Chromium peer connection to another.
    async loopback(n, size) {
      const a = new RTCPeerConnection(), b = new RTCPeerConnection();
      a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
      b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
      const tx = a.createDataChannel('bulk');
      tx.binaryType = 'arraybuffer';
      const rxReady = new Promise((res) => (b.ondatachannel = (e) => res(e.channel)));
      await a.setLocalDescription(await a.createOffer());
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription(b.localDescription);
      const rx = await rxReady;
      rx.binaryType = 'arraybuffer';
      if (tx.readyState !== 'open') await new Promise((r) => (tx.onopen = r));
      const r = await T.receiveFrom(rx, n, size, () => T.sendPaced(tx, n, size));
      a.close(); b.close();
      return r;
    },
    sendPaced(c, n, size) {
      const high = 1 << 20;
      c.bufferedAmountLowThreshold = 256 << 10;
      const msg = new Uint8Array(size);
      let i = 0;
      const pump = () => {
        while (i < n && c.bufferedAmount <= high) { msg[0] = i & 255; c.send(msg); i++; }
        if (i < n) c.onbufferedamountlow = () => { c.onbufferedamountlow = null; pump(); };
      };
      pump();
    },
    // Counts n messages of size on channel c (the caller starts the sender).
    receiveFrom(c, n, size, start) {
      return new Promise((res) => {
        let got = 0, bytes = 0, t0 = 0, bad = 0;
        const timer = setTimeout(() => res({ got, bytes, ms: performance.now() - t0, timeout: true, bad }), 120000);
        c.onmessage = (e) => {
          if (got === 0) t0 = performance.now();
          const len = e.data.byteLength;
          if (len !== size || new Uint8Array(e.data)[0] !== (got & 255)) bad++;
          got++; bytes += len;
          if (got === n) { clearTimeout(timer); res({ got, bytes, ms: performance.now() - t0, bad }); }
        };
        if (start) start();
      });
    },
    async receiveBulk(name, label, n, size) {
      return T.receiveFrom(pcs[name].ch[label], n, size, null);
    },
    receiveBulkStart(name, label, n, size) {
      window._bulk = T.receiveFrom(pcs[name].ch[label], n, size, null);
    },
    receiveBulkResult() { return window._bulk; },
  };
})();
`;

// The echo agent (tests/webrtc/echo_agent.cpp) on pipes.
export class Agent {
  // env: variables added to this process's environment for the agent.
  constructor(bin, { env = {} } = {}) {
    this.events = [];
    this.waiters = [];
    this.log = '';  // what the agent logged (its standard error), also passed on
    this.proc = spawn(bin, [], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    this.proc.stderr.on('data', (d) => {
      this.log += d.toString();
      process.stderr.write(d);
    });
    this.exited = new Promise((res) => this.proc.on('exit', (code, sig) => res({ code, sig })));
    const rl = readline.createInterface({ input: this.proc.stdout });
    rl.on('line', (line) => {
      let ev;
      try {
        ev = JSON.parse(line);
      } catch {
        log('agent (not JSON):', line);
        return;
      }
      if (ev.ev !== 'msg') log('agent:', JSON.stringify(ev).slice(0, 300));
      this.events.push(ev);
      for (const w of [...this.waiters]) w();
    });
  }
  send(obj) {
    this.proc.stdin.write(JSON.stringify(obj) + '\n');
  }
  // The first event (from `from` on) for which pred holds.
  waitFor(pred, ms, what = 'event') {
    return new Promise((res, rej) => {
      const check = () => {
        const e = this.events.find(pred);
        if (e) {
          cleanup();
          res(e);
        }
      };
      const t = setTimeout(() => {
        cleanup();
        rej(new Error(`agent: no ${what} in ${ms} ms`));
      }, ms);
      const cleanup = () => {
        clearTimeout(t);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }
  async status() {
    const n = this.events.length;
    this.send({ cmd: 'status' });
    await this.waitFor((e) => e.ev === 'status' && this.events.indexOf(e) >= n, 5000, 'status');
    return this.events.filter((e) => e.ev === 'status').pop();
  }
  async exit(ms = 10000) {
    this.send({ cmd: 'exit' });
    this.proc.stdin.end();
    const t = setTimeout(() => this.proc.kill('SIGKILL'), ms);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }
}

export function agentPath() {
  const i = process.argv.indexOf('--agent');
  if (i > 0) return process.argv[i + 1];
  if (process.env.ZEVRIN_BUILD_DIR) return path.join(process.env.ZEVRIN_BUILD_DIR, 'tests/webrtc/webrtc_echo_agent');
  throw new Error('--agent PATH missing');
}

export async function freeUdpPort(host) {
  return new Promise((res, rej) => {
    const s = dgram.createSocket('udp4');
    s.on('error', rej);
    s.bind(0, host, () => {
      const p = s.address().port;
      s.close(() => res(p));
    });
  });
}

// Debian's coturn on host:port, long-term credentials u:p, realm zevrin;
// with tls also TURN over TLS on tlsPort, and only over TLS there (coturn
// would take plain TCP on that port too), with a self-signed certificate
// for host's address in certFile.
export async function startTurn(host, { tls = false } = {}) {
  const port = await freeUdpPort(host);
  const args = [
    '-n', `--listening-ip=${host}`, `--relay-ip=${host}`, `--listening-port=${port}`,
    '--user=u:p', '--realm=zevrin', '--lt-cred-mech', '--no-dtls', '--no-cli',
    '--log-file=stdout', '--simple-log',
  ];
  let tlsPort = 0;
  let certFile = '';
  if (tls) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zevrin-turn-'));
    certFile = path.join(dir, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', path.join(dir, 'key.pem'), '-out', certFile, '-days', '2', '-subj', '/CN=turn',
      '-addext', `subjectAltName=IP:${host}`],
      { stdio: 'ignore' });
    do tlsPort = await freeUdpPort(host); while (tlsPort === port);
    args.push('--no-tcp', `--tls-listening-port=${tlsPort}`, `--cert=${certFile}`, `--pkey=${path.join(dir, 'key.pem')}`);
  } else {
    args.push('--no-tls');
  }
  const proc = spawn('turnserver', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const ready = new Promise((res) => {
    const onData = (d) => {
      out += d.toString();
      if (/listener opened on|Total (General|UDP|TCP)|IPv4. (UDP|TCP) listener/i.test(out)) res(true);
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', onData);
    setTimeout(() => res(false), 5000);
  });
  await ready;
  await sleep(300);
  return {
    port,
    tlsPort,
    certFile,
    proc,
    output: () => out,
    stop: () => proc.kill('SIGTERM'),
  };
}

// Kills this process's Chromium children at once (no goodbye on the wire).
export function killBrowserProcesses() {
  const out = execFileSync('ps', ['-o', 'pid=,comm=', '--ppid', String(process.pid)]).toString();
  let n = 0;
  for (const line of out.trim().split('\n')) {
    const [pid, comm] = line.trim().split(/\s+/);
    if (comm && comm.includes('chrom')) {
      process.kill(Number(pid), 'SIGKILL');
      n++;
    }
  }
  return n;
}

// Replaces the offer's fingerprint by another one of the same length.
export function mungeFingerprint(sdp) {
  return sdp.replace(/a=fingerprint:(\S+) ([0-9A-Fa-f]{2})/g, (m, alg, first) => {
    const flipped = ((parseInt(first, 16) ^ 0x5a) & 255).toString(16).toUpperCase().padStart(2, '0');
    return `a=fingerprint:${alg} ${flipped}`;
  });
}

export function stripCandidates(sdp) {
  return sdp
    .split(/\r\n/)
    .filter((l) => !l.startsWith('a=candidate:') && !l.startsWith('a=end-of-candidates'))
    .join('\r\n');
}
