// Data-channel throughput in one run, inside tools/netns-run:
//   1. the C++ agent sends binary messages of 61,444 bytes to Chromium over the veth pair;
//   2. one Chromium peer connection sends the same stream to another in the same page.
// Both senders keep their buffered amount under 1 MiB (they wait for
// bufferedamountlow at 256 KiB). Prints both rates in MB/s (10^6 bytes) and
// their ratio.
// node throughput.mjs --agent PATH [--count N] [--size BYTES] [--rounds R]
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = await import(path.join(here, '../../tests/webrtc/lib.mjs'));
const { Agent, agentPath, assert, launchBrowser, log } = lib;

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
}
const count = arg('count', 3000);
const size = arg('size', 61444);
const rounds = arg('rounds', 2);

const agent = new Agent(agentPath());
const { browser, page } = await launchBrowser();
let exitCode = 0;
try {
  const offer = await page.evaluate(() => T.offer('pc', {}, [['ctrl'], ['bulk']]));
  agent.send({ cmd: 'offer', sdp: offer, hostAddresses: ['10.77.0.1'] });
  const ans = await agent.waitFor((e) => e.ev === 'answer' || e.ev === 'error', 15000, 'answer');
  assert(ans.ev === 'answer', 'answer: ' + ans.error);
  await page.evaluate((sdp) => T.answer('pc', sdp), ans.sdp);
  assert(await page.evaluate(() => T.waitOpen('pc', 15000)), 'channels open');
  await agent.waitFor((e) => e.ev === 'open' && e.label === 'bulk', 5000, 'bulk open');

  const agentRates = [];
  const chromeRates = [];
  for (let r = 0; r < rounds; r++) {
    // Agent -> Chromium.
    const nDone = agent.events.filter((e) => e.ev === 'blastDone').length;
    await page.evaluate(([n, s]) => T.receiveBulkStart('pc', 'bulk', n, s), [count, size]);
    agent.send({ cmd: 'blast', label: 'bulk', count, size });
    const res = await page.evaluate(() => T.receiveBulkResult());
    await agent.waitFor((e) => e.ev === 'blastDone' && agent.events.filter((x) => x.ev === 'blastDone').indexOf(e) >= nDone, 60000, 'blastDone');
    assert(!res.timeout && res.got === count && res.bad === 0, 'agent stream complete: ' + JSON.stringify(res));
    const a = res.bytes / 1e6 / (res.ms / 1000);
    agentRates.push(a);
    // Chromium -> Chromium.
    const lb = await page.evaluate(([n, s]) => T.loopback(n, s), [count, size]);
    assert(!lb.timeout && lb.got === count && lb.bad === 0, 'loopback stream complete: ' + JSON.stringify(lb));
    const c = lb.bytes / 1e6 / (lb.ms / 1000);
    chromeRates.push(c);
    log(`round ${r + 1}: agent->chromium ${a.toFixed(1)} MB/s, chromium->chromium ${c.toFixed(1)} MB/s`);
  }
  const best = (xs) => Math.max(...xs);
  const a = best(agentRates), c = best(chromeRates);
  const ratio = a / c;
  console.log(`RESULT messages=${count}x${size} agent_to_chromium_MBps=${a.toFixed(1)} ` +
              `chromium_to_chromium_MBps=${c.toFixed(1)} ratio=${ratio.toFixed(2)}`);
  console.log(JSON.stringify({ count, size, agentToChromiumMBps: agentRates, chromiumToChromiumMBps: chromeRates, ratio }));
  await agent.exit();
} catch (e) {
  log('FAIL', e.stack || e);
  exitCode = 1;
} finally {
  await browser.close();
  agent.proc.kill();
}
process.exit(exitCode);
