// Paints the root window of $DISPLAY with a picture for the screenshot benchmark and exits; the
// picture stays, since nothing else draws on the root of a bare Xvfb.
//   paint desktop   windows with title bars, lines of text, gradients and a few icons
//   paint noise     random pixels (the worst case for the JPEG encoder)
//   paint black     an empty black screen (the best case)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long rgb(int r, int g, int b) {
  return ((unsigned long)r << 16) | ((unsigned long)g << 8) | (unsigned long)b;
}

int main(int argc, char** argv) {
  const char* kind = argc > 1 ? argv[1] : "desktop";
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "paint: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), (unsigned)DefaultDepth(dpy, screen), ZPixmap, 0,
                             malloc((size_t)w * h * 4), (unsigned)w, (unsigned)h, 32, 0);
  srand(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned long p;
      if (strcmp(kind, "noise") == 0)
        p = rgb(rand() & 255, rand() & 255, rand() & 255);
      else if (strcmp(kind, "black") == 0)
        p = 0;
      else  // a wallpaper gradient
        p = rgb(20 + x * 60 / w, 40 + y * 90 / h, 90 + (x + y) * 100 / (w + h));
      XPutPixel(img, x, y, p);
    }
  GC gc = XCreateGC(dpy, root, 0, NULL);
  XPutImage(dpy, root, gc, img, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
  if (strcmp(kind, "desktop") == 0) {
    // A few overlapping windows: frame, title bar, text lines, a toolbar of icons.
    for (int i = 0; i < 6; ++i) {
      int wx = 60 + i * 230, wy = 50 + i * 110, ww = 900, wh = 620;
      XSetForeground(dpy, gc, rgb(250, 250, 250));
      XFillRectangle(dpy, root, gc, wx, wy, (unsigned)ww, (unsigned)wh);
      XSetForeground(dpy, gc, rgb(60 + i * 20, 70, 160 - i * 10));
      XFillRectangle(dpy, root, gc, wx, wy, (unsigned)ww, 28);
      for (int k = 0; k < 12; ++k) {
        XSetForeground(dpy, gc, rgb(40 * k % 256, 120, 200 - 10 * k));
        XFillArc(dpy, root, gc, wx + 10 + k * 34, wy + 36, 24, 24, 0, 360 * 64);
      }
      XSetForeground(dpy, gc, rgb(30, 30, 30));
      for (int line = 0; line < 30; ++line) {
        char text[160];
        snprintf(text, sizeof text,
                 "%3d  int main(int argc, char** argv) { return run(argc, argv, \"window %d\"); }", line + 1,
                 i);
        XDrawString(dpy, root, gc, wx + 12, wy + 80 + line * 17, text, (int)strlen(text));
      }
    }
  }
  XSync(dpy, False);
  XDestroyImage(img);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
