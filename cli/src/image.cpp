// PNG and PDF plots: the SVG document drawn by librsvg onto a cairo surface, in memory.

#include <string>

#include "textio/error.hpp"
#include "vorpel/cli/writers.hpp"

#if VORPEL_HAVE_RSVG
#include <cairo-pdf.h>
#include <cairo.h>
#include <librsvg/rsvg.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORPEL_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORPEL_ADDRESS_SANITIZER 1
#endif

#if VORPEL_HAVE_RSVG && defined(VORPEL_ADDRESS_SANITIZER)
// Fontconfig keeps its font cache until the process ends, by design; the leak checker is told so.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer looks this hook up by its C name and reads the returned lines as suppressions, so
// name and linkage must stay as they are.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace vorpel::cli {

#if VORPEL_HAVE_RSVG
namespace {

// Twice the SVG's pixel grid: sharp on a high-density screen and in print.
constexpr double png_scale = 2.0;
// A PDF page is measured in points, 72 to the inch, and a CSS pixel is 1/96 inch: a plot 640
// pixels wide gives a page 480 points wide.
constexpr double points_per_pixel = 72.0 / 96.0;

// Cairo calls this once per chunk of output, so the bytes are added to the string behind `closure`
// and never replace it.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Owners that release the C objects on every path.
struct Handle {
  RsvgHandle* p = nullptr;
  ~Handle() {
    if (p) g_object_unref(p);
  }
};
struct Surface {
  cairo_surface_t* p = nullptr;
  ~Surface() {
    if (p) cairo_surface_destroy(p);
  }
};
struct Context {
  cairo_t* p = nullptr;
  ~Context() {
    if (p) cairo_destroy(p);
  }
};

// Takes ownership of `error`, which may be null: its text is copied into the message before it is
// freed.
[[noreturn]] void fail(const std::string& what, GError* error) {
  std::string message = what;
  if (error) {
    message += std::string(": ") + error->message;
    g_error_free(error);
  }
  throw textio::RunTimeError(message, "--plot");
}

}  // namespace

bool images_available() { return true; }

std::string render_image(const std::string& svg, PlotFormat format) {
  if (format == PlotFormat::svg) return svg;
  GError* error = nullptr;
  Handle handle{rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error)};
  if (!handle.p) fail("cannot read the plot's SVG", error);
  double width = 0.0;
  double height = 0.0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.p, &width, &height)) fail("the plot has no size", nullptr);

  // Declared before the surface so that it outlives it: destroying an unfinished PDF surface, as
  // when drawing fails, still writes through append into this string.
  std::string out;
  Surface surface;
  double scale = 1.0;
  if (format == PlotFormat::png) {
    scale = png_scale;
    // The cast cuts fractions of a pixel: a width of 300.3 scales to 600.6 and gives 600.
    surface.p = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width * scale),
                                           static_cast<int>(height * scale));
  } else {
    scale = points_per_pixel;
    surface.p = cairo_pdf_surface_create_for_stream(append, &out, width * scale, height * scale);
  }
  // cairo_create returns a context in an error state rather than null, and that state sticks, so
  // the status check after drawing also catches a failure here.
  Context cr{cairo_create(surface.p)};
  cairo_scale(cr.p, scale, scale);
  const RsvgRectangle viewport{0.0, 0.0, width, height};
  if (!rsvg_handle_render_document(handle.p, cr.p, &viewport, &error)) fail("cannot draw the plot", error);
  if (format == PlotFormat::png) {
    if (cairo_surface_write_to_png_stream(surface.p, append, &out) != CAIRO_STATUS_SUCCESS) {
      fail("cannot encode the plot as PNG", nullptr);
    }
  } else {
    // The end of the PDF is written only when the surface is finished; left to the destructor, it
    // would come after the return value was made.
    cairo_surface_finish(surface.p);
  }
  if (cairo_status(cr.p) != CAIRO_STATUS_SUCCESS || cairo_surface_status(surface.p) != CAIRO_STATUS_SUCCESS) {
    fail(std::string("cannot draw the plot: ") + cairo_status_to_string(cairo_surface_status(surface.p)), nullptr);
  }
  return out;
}

#else

bool images_available() { return false; }

std::string render_image(const std::string& svg, PlotFormat format) {
  if (format == PlotFormat::svg) return svg;
  throw textio::RunTimeError("PNG and PDF plots need vorpel built with librsvg and cairo", "--plot");
}

#endif

}  // namespace vorpel::cli
