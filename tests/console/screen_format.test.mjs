// The console's reader of screen-channel messages, on hand-built messages:
// sound ones of each type, and cut-off or garbled ones, which must come back
// as a clear error (keeping what was sound) rather than throw or run on.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { kH264FragmentMax, parseScreenMessage } from "../../web/console/screen_format.mjs";

// Little-endian message builder: message(u8(2), u16(1), ...).
const u8 = (n) => [n & 0xff];
const u16 = (n) => [n & 0xff, (n >> 8) & 0xff];
const u32 = (n) => [n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff];
const fill = (n, start = 0) => Array.from({ length: n }, (_, i) => (start + i) & 0xff);
function message(...parts) {
  return new Uint8Array(parts.flat()).buffer;
}
function tile(x, y, w, h, data) {
  return [...u16(x), ...u16(y), ...u16(w), ...u16(h), ...u32(data.length), ...data];
}

// The result with its byte views as plain arrays, for deepEqual.
function plain(r) {
  const out = { ...r };
  if (out.data) out.data = Array.from(out.data);
  if (out.tiles) out.tiles = out.tiles.map((t) => ({ ...t, data: Array.from(t.data) }));
  return out;
}

describe("sound messages", () => {
  const big = fill(70000, 7);
  const cases = [
    { name: "picture size", msg: message(u8(1), u16(1920), u16(1080)), want: { kind: "size", w: 1920, h: 1080 } },
    { name: "largest picture size", msg: message(u8(1), u16(65535), u16(65535)), want: { kind: "size", w: 65535, h: 65535 } },
    {
      name: "two tiles",
      msg: message(u8(2), u16(2), tile(64, 0, 64, 64, [0xff, 0xd8, 1, 2]),
        tile(128, 64, 512, 64, [0xff, 0xd8, 3])),
      want: {
        kind: "tiles",
        tiles: [
          { x: 64, y: 0, w: 64, h: 64, data: [0xff, 0xd8, 1, 2] },
          { x: 128, y: 64, w: 512, h: 64, data: [0xff, 0xd8, 3] },
        ],
      },
    },
    {
      name: "one tile above the packing limit, alone in its message",
      msg: message(u8(2), u16(1), tile(0, 0, 512, 64, big)),
      want: { kind: "tiles", tiles: [{ x: 0, y: 0, w: 512, h: 64, data: big }] },
    },
    {
      name: "H.264 key fragment, not the last",
      msg: message(u8(3), u8(1), [0, 0, 0, 1, 0x67, 9]),
      want: { kind: "h264", key: true, last: false, data: [0, 0, 0, 1, 0x67, 9] },
    },
    {
      name: "H.264 last fragment of a key unit",
      msg: message(u8(3), u8(3), [0, 0, 1, 0x65]),
      want: { kind: "h264", key: true, last: true, data: [0, 0, 1, 0x65] },
    },
    {
      name: "H.264 whole unit of a later picture",
      msg: message(u8(3), u8(2), [0, 0, 1, 0x41, 5]),
      want: { kind: "h264", key: false, last: true, data: [0, 0, 1, 0x41, 5] },
    },
    {
      name: "H.264 fragment of the largest size",
      msg: message(u8(3), u8(0), fill(kH264FragmentMax)),
      want: { kind: "h264", key: false, last: false, data: fill(kH264FragmentMax) },
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const got = parseScreenMessage(c.msg);
      assert.equal(got.error, undefined, got.error);
      assert.deepEqual(plain(got), c.want);
    });
  }

  test("a view into a larger buffer is read from its own offset, without copying", () => {
    const inner = [...u8(2), ...u16(1), ...tile(3, 4, 5, 6, [9, 8, 7])];
    const outer = new Uint8Array([0xee, 0xee, 0xee, ...inner, 0xee]);
    const view = outer.subarray(3, 3 + inner.length);
    const got = parseScreenMessage(view);
    assert.deepEqual(plain(got), { kind: "tiles", tiles: [{ x: 3, y: 4, w: 5, h: 6, data: [9, 8, 7] }] });
    assert.equal(got.tiles[0].data.buffer, outer.buffer);
    // Node's Buffer, which is such a view too.
    const buffer = Buffer.from([1, 0x40, 1, 0xc8, 0]);
    assert.deepEqual(plain(parseScreenMessage(buffer)), { kind: "size", w: 320, h: 200 });
  });
});

describe("malformed messages", () => {
  // `keep` is what a malformed message still yields besides its error.
  const cases = [
    { name: "empty", msg: message(), kind: "invalid", error: /prazna poruka slike/ },
    { name: "text instead of bytes", msg: "\x01\x40\x01\xc8\x00", kind: "invalid", error: /nije binarna/ },
    { name: "no message", msg: undefined, kind: "invalid", error: /nije binarna/ },
    { name: "a plain array", msg: [1, 0x40, 1, 0xc8, 0], kind: "invalid", error: /nije binarna/ },
    { name: "type 0", msg: message(u8(0), u16(1), u16(1)), kind: "invalid", error: /nepoznata vrsta poruke slike: 0/ },
    { name: "type 4", msg: message(u8(4), fill(20)), kind: "invalid", error: /nepoznata vrsta poruke slike: 4/ },
    { name: "type 255", msg: message(u8(255)), kind: "invalid", error: /nepoznata vrsta poruke slike: 255/ },
    { name: "size: type byte only", msg: message(u8(1)), kind: "invalid", error: /veličina slike: 1 B umjesto 5/ },
    { name: "size: height cut off", msg: message(u8(1), u16(800), u8(2)), kind: "invalid", error: /veličina slike: 4 B umjesto 5/ },
    {
      name: "size: bytes to spare",
      msg: message(u8(1), u16(800), u16(600), u8(0)),
      kind: "size",
      keep: { w: 800, h: 600 },
      error: /veličina slike: 6 B umjesto 5/,
    },
    { name: "tiles: no count", msg: message(u8(2), u8(1)), kind: "invalid", error: /bez broja pločica/ },
    { name: "tiles: count 0", msg: message(u8(2), u16(0)), kind: "tiles", keep: { tiles: [] }, error: /broj pločica je 0/ },
    {
      name: "tiles: the largest count and no records",
      msg: message(u8(2), u16(65535)),
      kind: "tiles",
      keep: { tiles: [] },
      error: /zapis 1 od 65535: zaglavlje je nepotpuno/,
    },
    {
      name: "tiles: record head cut off",
      msg: message(u8(2), u16(1), u16(0), u16(0), u16(64)),
      kind: "tiles",
      keep: { tiles: [] },
      error: /zapis 1 od 1: zaglavlje je nepotpuno/,
    },
    {
      name: "tiles: JPEG cut off in the second record",
      msg: message(u8(2), u16(2), tile(0, 0, 64, 64, [1, 2, 3]),
        u16(64), u16(0), u16(64), u16(64), u32(10), [4, 5]),
      kind: "tiles",
      keep: { tiles: [{ x: 0, y: 0, w: 64, h: 64, data: [1, 2, 3] }] },
      error: /zapis 2 od 2: najavljuje 10 B slike, ostalo je 2/,
    },
    {
      name: "tiles: a length near 4 GiB",
      msg: message(u8(2), u16(1), u16(0), u16(0), u16(64), u16(64), u32(0xffffffff), [1]),
      kind: "tiles",
      keep: { tiles: [] },
      error: /zapis 1 od 1: najavljuje 4294967295 B slike, ostalo je 1/,
    },
    {
      name: "tiles: fewer records than the count",
      msg: message(u8(2), u16(3), tile(0, 0, 64, 64, [1]), tile(64, 0, 64, 64, [2])),
      kind: "tiles",
      keep: {
        tiles: [
          { x: 0, y: 0, w: 64, h: 64, data: [1] },
          { x: 64, y: 0, w: 64, h: 64, data: [2] },
        ],
      },
      error: /zapis 3 od 3: zaglavlje je nepotpuno/,
    },
    {
      name: "tiles: bytes behind the last record",
      msg: message(u8(2), u16(1), tile(0, 64, 64, 64, [1, 2]), [0, 0, 0]),
      kind: "tiles",
      keep: { tiles: [{ x: 0, y: 64, w: 64, h: 64, data: [1, 2] }] },
      error: /3 B viška iza zadnjeg zapisa/,
    },
    { name: "H.264: no flags", msg: message(u8(3)), kind: "invalid", error: /H\.264: poruka bez zastavica/ },
    {
      name: "H.264: unknown flag bits",
      msg: message(u8(3), u8(0x86), [0, 0, 1]),
      kind: "h264",
      keep: { key: false, last: true, data: [0, 0, 1] },
      error: /H\.264: nepoznate zastavice 0x86/,
    },
    {
      name: "H.264: fragment above the largest size",
      msg: message(u8(3), u8(2), fill(kH264FragmentMax + 1)),
      kind: "h264",
      keep: { key: false, last: true, data: fill(kH264FragmentMax + 1) },
      error: /H\.264: fragment od 204801 B, najviše je 204800/,
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const got = plain(parseScreenMessage(c.msg));
      assert.match(got.error ?? "(no error)", c.error);
      const { error, ...rest } = got;
      assert.deepEqual(rest, { kind: c.kind, ...(c.keep || {}) });
    });
  }
});

test("sound messages cut, lengthened or garbled at random give an error, never throw", () => {
  // A fixed seed: the same messages on every run.
  let seed = 0x2545f491;
  const next = (n) => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) % n;
  };
  const sound = () => {
    switch (next(3)) {
      case 0:
        return [1, next(256), next(256), next(256), next(256)];
      case 1: {
        const count = 1 + next(4);
        const records = [];
        for (let i = 0; i < count; i++) {
          records.push(...tile(next(4096), next(4096), 64, 64, fill(next(40), next(256))));
        }
        return [2, ...u16(count), ...records];
      }
      default:
        return [3, next(4), ...fill(next(60), next(256))];
    }
  };
  for (let i = 0; i < 3000; i++) {
    const good = sound();
    assert.equal(parseScreenMessage(new Uint8Array(good)).error, undefined, good.join(","));
    let bytes = good.slice();
    const how = next(3);
    if (how === 0) bytes = bytes.slice(0, next(bytes.length));
    if (how === 1) bytes.push(...fill(1 + next(8), next(256)));
    if (how === 2) bytes[next(bytes.length)] = next(256);
    const what = ["cut", "lengthened", "garbled"][how] + ": " + bytes.join(",");
    const got = parseScreenMessage(new Uint8Array(bytes));
    assert.ok(["size", "tiles", "h264", "invalid"].includes(got.kind), what);
    assert.ok(got.error === undefined || typeof got.error === "string", what);
    // A cut or lengthened message is always reported, except an H.264
    // fragment, whose payload has no length of its own.
    if (how !== 2 && good[0] !== 3) assert.notEqual(got.error, undefined, what);
    if (got.kind === "tiles") {
      const used = 3 + got.tiles.reduce((n, t) => n + 12 + t.data.length, 0);
      if (got.error === undefined) assert.equal(used, bytes.length, what);
      else assert.ok(used <= bytes.length, what);
    }
  }
});
