// The "jpeg" codec of the screen channel: every tile of a tiles message is
// handed to the browser's image decoder at once, all in parallel and off the
// main thread (WebCodecs' ImageDecoder, which takes the bytes as they are;
// createImageBitmap of a Blob where there is none), and drawn at its place,
// in the order the tiles arrived, by the drawing queue: all tiles decoded by
// an animation frame are drawn in that one frame.
// A decoder of the picture view (screen_view.mjs).

// The decoded tile: a VideoFrame or an ImageBitmap, both drawable and closable.
function decodeTile(data) {
  if (typeof ImageDecoder !== "function") return createImageBitmap(new Blob([data], { type: "image/jpeg" }));
  const dec = new ImageDecoder({ data: data, type: "image/jpeg" });
  return dec.decode().then(
    (r) => {
      dec.close();
      return r.image;
    },
    (e) => {
      dec.close();
      throw e;
    },
  );
}

export function jpegTiles() {
  return {
    codec: "jpeg",
    kind: "tiles",
    handle(msg, surface) {
      for (const t of msg.tiles) {
        surface.draw(
          decodeTile(t.data),
          (img) => {
            surface.ctx.drawImage(img, t.x, t.y);
            img.close();
            surface.countTile();
          },
          (img) => img.close(),
        );
      }
      surface.draw(null, () => surface.countFrame());
    },
  };
}
