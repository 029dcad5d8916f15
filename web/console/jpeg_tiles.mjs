// The "jpeg" codec of the screen channel: every tile of a tiles message is
// handed to the browser's image decoder at once, all in parallel and off the
// main thread, and drawn at its place, in the order the tiles arrived, by the
// drawing queue (all tiles ready by an animation frame in that one frame).
// A decoder of the picture view (screen_view.mjs).

export function jpegTiles() {
  return {
    codec: "jpeg",
    kind: "tiles",
    handle(msg, surface) {
      for (const t of msg.tiles) {
        const bitmap = createImageBitmap(new Blob([t.data], { type: "image/jpeg" }));
        surface.draw(
          bitmap,
          (bmp) => {
            surface.ctx.drawImage(bmp, t.x, t.y);
            bmp.close();
            surface.countTile();
          },
          (bmp) => bmp.close(),
        );
      }
      surface.draw(null, () => surface.countFrame());
    },
  };
}
