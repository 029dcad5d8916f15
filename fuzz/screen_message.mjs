// Fuzz target for the console's reader of screen-channel messages
// (web/console/screen_format.mjs), which takes whatever the agent sends.
// JavaScript has no libFuzzer: this is a mutation fuzzer of its own with a
// seeded generator, so that every run is reproducible from its seed. Each
// input is a seed message (sound messages of every type) with random bytes
// changed, inserted, removed or cut, or random bytes alone. What must hold:
// the reader never throws, says one of its kinds, gives an error text for
// what it cannot read, and every byte view lies within the message and
// accounts for its bytes exactly when no error is given.
//   node fuzz/screen_message.mjs [--runs N] [--seconds S] [--seed N]
// (the console tests run it with fixed seeds and a few thousand inputs each;
// for minutes: node fuzz/screen_message.mjs --seconds 300.)
import assert from "node:assert/strict";

import { kH264FragmentMax, kSizeLength, kTileHeadLength, parseScreenMessage } from "../web/console/screen_format.mjs";

const arg = (name, def) => {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? Number(process.argv[i + 1]) : def;
};

// xorshift32: small, fast, and the same sequence for the same seed.
export function generator(seed) {
  let s = seed >>> 0 || 1;
  const next = () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s;
  };
  return { next, below: (n) => next() % n };
}

const u16 = (n) => [n & 0xff, (n >> 8) & 0xff];
const u32 = (n) => [n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff];
const tile = (x, y, w, h, data) => [...u16(x), ...u16(y), ...u16(w), ...u16(h), ...u32(data.length), ...data];

export const seeds = [
  [1, ...u16(1920), ...u16(1080)],
  [1, ...u16(0), ...u16(0), 9],
  [2, ...u16(2), ...tile(0, 0, 64, 64, [0xff, 0xd8, 1, 2, 0xff, 0xd9]), ...tile(64, 0, 64, 64, [0xff, 0xd8])],
  [2, ...u16(1), ...tile(1, 2, 3, 4, [])],
  [2, ...u16(0)],
  [3, 1, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65],
  [3, 2, 0, 0, 1, 0x41],
  [3, 0xff],
];

// The invariants of one reading.
export function check(bytes) {
  const r = parseScreenMessage(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  assert.ok(["size", "tiles", "h264", "invalid"].includes(r.kind), r.kind);
  if (r.error !== undefined) assert.equal(typeof r.error, "string");
  switch (r.kind) {
    case "invalid":
      assert.ok(r.error.length > 0);
      break;
    case "size":
      assert.ok(bytes.length >= kSizeLength);
      assert.equal(r.w, bytes[1] | (bytes[2] << 8));
      assert.equal(r.h, bytes[3] | (bytes[4] << 8));
      assert.equal(r.error === undefined, bytes.length === kSizeLength);
      break;
    case "tiles": {
      let used = 3;
      for (const t of r.tiles) {
        assert.ok(t.data.byteOffset + t.data.length <= bytes.length);
        used += kTileHeadLength + t.data.length;
      }
      assert.ok(used <= bytes.length);
      const count = bytes[1] | (bytes[2] << 8);
      if (r.error === undefined) {
        assert.equal(used, bytes.length);
        assert.equal(r.tiles.length, count);
      } else {
        assert.ok(r.tiles.length <= count);
      }
      break;
    }
    case "h264":
      assert.equal(r.data.length, bytes.length - 2);
      assert.equal(r.key, (bytes[1] & 1) !== 0);
      assert.equal(r.last, (bytes[1] & 2) !== 0);
      if (r.error === undefined) assert.ok((bytes[1] & ~3) === 0 && r.data.length <= kH264FragmentMax);
      break;
  }
  return r;
}

export function mutate(rnd, seed) {
  const b = seed.slice();
  const steps = 1 + rnd.below(4);
  for (let i = 0; i < steps; i++) {
    switch (rnd.below(6)) {
      case 0:
        if (b.length) b[rnd.below(b.length)] = rnd.below(256);
        break;
      case 1:
        b.splice(rnd.below(b.length + 1), 0, rnd.below(256));
        break;
      case 2:
        if (b.length) b.splice(rnd.below(b.length), 1 + rnd.below(4));
        break;
      case 3:
        b.length = rnd.below(b.length + 1);
        break;
      case 4: {
        // A length or count field set to something extreme.
        const at = rnd.below(Math.max(1, b.length - 3));
        const v = [0, 1, 0xff, 0xffff, 0xffffffff, b.length][rnd.below(6)];
        for (let k = 0; k < 4 && at + k < b.length; k++) b[at + k] = (v >>> (8 * k)) & 0xff;
        break;
      }
      default:
        for (let n = rnd.below(64); n > 0; n--) b.push(rnd.below(256));
    }
  }
  return b;
}

// Runs inputs until runs or seconds are used up; returns how many ran.
export function fuzz({ seed = 1, runs = Infinity, seconds = Infinity }) {
  const rnd = generator(seed);
  const end = Date.now() + seconds * 1000;
  let n = 0;
  for (const s of seeds) check(new Uint8Array(s)), n++;
  for (; n < runs && Date.now() < end; n++) {
    const input = rnd.below(10) === 0
      ? Array.from({ length: rnd.below(80) }, () => rnd.below(256))
      : mutate(rnd, seeds[rnd.below(seeds.length)]);
    try {
      check(new Uint8Array(input));
    } catch (e) {
      e.message += `\ninput (seed ${seed}, run ${n}): [${input.join(",")}]`;
      throw e;
    }
  }
  return n;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const seed = arg("seed", Date.now() % 0xffffffff);
  const n = fuzz({ seed, runs: arg("runs", Infinity), seconds: arg("seconds", 60) });
  console.log(`screen_message: ${n} inputs, seed ${seed}, no fault`);
}
