// The binary messages of the "screen" data channel, read into plain objects.
// No DOM here: node's test runner loads this module as it is.
//
// Every message is one binary data-channel message; its first byte is the
// type. Integers are little-endian and unsigned; coordinates are pixels of
// the streamed picture, origin top left.
//
//   1  picture size: u16 width, u16 height (5 bytes in all)
//        → {kind: "size", w, h}
//   2  JPEG tiles: u16 count (1..65535), then count records back to back:
//      u16 x, u16 y, u16 width, u16 height, u32 n, n bytes of JPEG
//        → {kind: "tiles", tiles: [{x, y, w, h, data}]}
//   3  H.264 fragment: u8 flags (1: the access unit is an IDR picture,
//      2: last fragment of the unit; other bits 0), then at most 204,800
//      bytes of the access unit (Annex B)
//        → {kind: "h264", key, last, data}
//
// Anything unreadable gives {kind: "invalid", error}. A malformed message
// whose readable part is still sound keeps that part and carries `error`
// too: a tile list cut short keeps the tiles before the cut, a size message
// with bytes to spare keeps its size. Callers use what they get and may
// report `error`.
//
// `data` is a Uint8Array over the message's own bytes, not a copy.

export const kSizeLength = 5;
export const kTileHeadLength = 12;
export const kH264FragmentMax = 204800;
export const kH264Key = 1;
export const kH264Last = 2;

// Reads one message: an ArrayBuffer (what the data channel delivers with
// binaryType "arraybuffer") or any view of one (Uint8Array, node's Buffer).
export function parseScreenMessage(message) {
  let bytes;
  if (message instanceof ArrayBuffer) {
    bytes = new Uint8Array(message);
  } else if (ArrayBuffer.isView(message)) {
    bytes = new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  } else {
    return invalid("poruka slike nije binarna");
  }
  if (bytes.length === 0) return invalid("prazna poruka slike");
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  switch (bytes[0]) {
    case 1:
      return parseSize(v);
    case 2:
      return parseTiles(v, bytes);
    case 3:
      return parseH264(v, bytes);
    default:
      return invalid("nepoznata vrsta poruke slike: " + bytes[0]);
  }
}

function invalid(error) {
  return { kind: "invalid", error: error };
}

function parseSize(v) {
  if (v.byteLength < kSizeLength) {
    return invalid("veličina slike: " + v.byteLength + " B umjesto " + kSizeLength);
  }
  const out = { kind: "size", w: v.getUint16(1, true), h: v.getUint16(3, true) };
  if (v.byteLength > kSizeLength) {
    out.error = "veličina slike: " + v.byteLength + " B umjesto " + kSizeLength;
  }
  return out;
}

function parseTiles(v, bytes) {
  if (v.byteLength < 3) return invalid("pločice: poruka bez broja pločica");
  const count = v.getUint16(1, true);
  const out = { kind: "tiles", tiles: [] };
  if (count === 0) {
    out.error = "pločice: broj pločica je 0";
    return out;
  }
  let off = 3;
  for (let i = 0; i < count; i++) {
    const which = "pločice: zapis " + (i + 1) + " od " + count;
    if (off + kTileHeadLength > v.byteLength) {
      out.error = which + ": zaglavlje je nepotpuno";
      return out;
    }
    const n = v.getUint32(off + 8, true);
    const start = off + kTileHeadLength;
    if (n > v.byteLength - start) {
      out.error = which + ": najavljuje " + n + " B slike, ostalo je " + (v.byteLength - start);
      return out;
    }
    out.tiles.push({
      x: v.getUint16(off, true),
      y: v.getUint16(off + 2, true),
      w: v.getUint16(off + 4, true),
      h: v.getUint16(off + 6, true),
      data: bytes.subarray(start, start + n),
    });
    off = start + n;
  }
  if (off < v.byteLength) {
    out.error = "pločice: " + (v.byteLength - off) + " B viška iza zadnjeg zapisa";
  }
  return out;
}

function parseH264(v, bytes) {
  if (v.byteLength < 2) return invalid("H.264: poruka bez zastavica");
  const flags = v.getUint8(1);
  const out = {
    kind: "h264",
    key: (flags & kH264Key) !== 0,
    last: (flags & kH264Last) !== 0,
    data: bytes.subarray(2),
  };
  if (flags & ~(kH264Key | kH264Last)) {
    out.error = "H.264: nepoznate zastavice 0x" + flags.toString(16).padStart(2, "0");
  } else if (out.data.length > kH264FragmentMax) {
    out.error = "H.264: fragment od " + out.data.length + " B, najviše je " + kH264FragmentMax;
  }
  return out;
}
