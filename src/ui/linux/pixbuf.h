// RGBA pictures as GDK pixbufs for windows and dialogs.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/image.h"

namespace zevrin::ui {

// A new pixbuf with a copy of the picture (the caller owns the reference);
// null for an empty picture.
GdkPixbuf* pixbufFromImage(const Image& img);

}  // namespace zevrin::ui
