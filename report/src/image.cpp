// PNG and PDF plots: the SVG document drawn by librsvg onto a cairo surface, in memory. librsvg is
// loaded at the first such plot, not linked: the two dozen libraries it brings (cairo, GObject, GIO,
// pango, fontconfig, ...) took about 10 ms of every vorpel run to load, and a machine without them
// still runs vorpel.

#include <string>
#include <type_traits>

#include "textio/error.hpp"
#include "vorpel/report.hpp"

#if VORPEL_HAVE_RSVG
#include <cairo-pdf.h>
#include <cairo.h>
#include <dlfcn.h>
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
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace vorpel::report {

#if VORPEL_HAVE_RSVG
namespace {

// The functions drawn on, from librsvg and the libraries it loads (cairo, GObject, GLib).
struct Library {
  decltype(&::rsvg_handle_new_from_data) rsvg_handle_new_from_data = nullptr;
  decltype(&::rsvg_handle_get_intrinsic_size_in_pixels) rsvg_handle_get_intrinsic_size_in_pixels = nullptr;
  decltype(&::rsvg_handle_render_document) rsvg_handle_render_document = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::g_error_free) g_error_free = nullptr;
  decltype(&::cairo_image_surface_create) cairo_image_surface_create = nullptr;
  decltype(&::cairo_pdf_surface_create_for_stream) cairo_pdf_surface_create_for_stream = nullptr;
  decltype(&::cairo_create) cairo_create = nullptr;
  decltype(&::cairo_scale) cairo_scale = nullptr;
  decltype(&::cairo_surface_write_to_png_stream) cairo_surface_write_to_png_stream = nullptr;
  decltype(&::cairo_surface_finish) cairo_surface_finish = nullptr;
  decltype(&::cairo_status) cairo_status = nullptr;
  decltype(&::cairo_surface_status) cairo_surface_status = nullptr;
  decltype(&::cairo_status_to_string) cairo_status_to_string = nullptr;
  decltype(&::cairo_surface_destroy) cairo_surface_destroy = nullptr;
  decltype(&::cairo_destroy) cairo_destroy = nullptr;
  std::string problem;  // why the library cannot be used; empty when it can
};

// Opened once, by the soname of the library the build found (never a path from outside), and kept.
const Library& library() {
  static const Library loaded = [] {
    Library l;
    void* handle = ::dlopen(VORPEL_RSVG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      l.problem = std::string(VORPEL_RSVG_LIBRARY) + " cannot be loaded" + (why ? std::string(": ") + why : "");
      return l;
    }
    const auto bind = [&](auto& function, const char* name) {
      void* symbol = ::dlsym(handle, name);
      if (symbol == nullptr && l.problem.empty()) l.problem = std::string(VORPEL_RSVG_LIBRARY) + " lacks " + name;
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
#define VORPEL_BIND(name) bind(l.name, #name)
    VORPEL_BIND(rsvg_handle_new_from_data);
    VORPEL_BIND(rsvg_handle_get_intrinsic_size_in_pixels);
    VORPEL_BIND(rsvg_handle_render_document);
    VORPEL_BIND(g_object_unref);
    VORPEL_BIND(g_error_free);
    VORPEL_BIND(cairo_image_surface_create);
    VORPEL_BIND(cairo_pdf_surface_create_for_stream);
    VORPEL_BIND(cairo_create);
    VORPEL_BIND(cairo_scale);
    VORPEL_BIND(cairo_surface_write_to_png_stream);
    VORPEL_BIND(cairo_surface_finish);
    VORPEL_BIND(cairo_status);
    VORPEL_BIND(cairo_surface_status);
    VORPEL_BIND(cairo_status_to_string);
    VORPEL_BIND(cairo_surface_destroy);
    VORPEL_BIND(cairo_destroy);
#undef VORPEL_BIND
    return l;
  }();
  return loaded;
}

// Twice the SVG's pixel grid: sharp on a high-density screen and in print.
constexpr double png_scale = 2.0;
constexpr double points_per_pixel = 72.0 / 96.0;

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Owners that release the C objects on every path.
struct Handle {
  const Library& lib;
  RsvgHandle* p = nullptr;
  ~Handle() {
    if (p) lib.g_object_unref(p);
  }
};
struct Surface {
  const Library& lib;
  cairo_surface_t* p = nullptr;
  ~Surface() {
    if (p) lib.cairo_surface_destroy(p);
  }
};
struct Context {
  const Library& lib;
  cairo_t* p = nullptr;
  ~Context() {
    if (p) lib.cairo_destroy(p);
  }
};

[[noreturn]] void fail(const Library& lib, const std::string& what, GError* error) {
  std::string message = what;
  if (error) {
    message += std::string(": ") + error->message;
    lib.g_error_free(error);
  }
  throw textio::RunTimeError(message, "--plot");
}

}  // namespace

const char* image_library() { return VORPEL_RSVG_LIBRARY; }

std::string images_unavailable() {
  const std::string& problem = library().problem;
  return problem.empty() ? problem : "PNG and PDF plots need librsvg, and " + problem;
}

std::string render_image(const std::string& svg, PlotFormat format) {
  if (format == PlotFormat::svg) return svg;
  if (const std::string problem = images_unavailable(); !problem.empty()) throw textio::RunTimeError(problem, "--plot");
  const Library& lib = library();
  GError* error = nullptr;
  Handle handle{lib, lib.rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error)};
  if (!handle.p) fail(lib, "cannot read the plot's SVG", error);
  double width = 0.0;
  double height = 0.0;
  if (!lib.rsvg_handle_get_intrinsic_size_in_pixels(handle.p, &width, &height)) {
    fail(lib, "the plot has no size", nullptr);
  }

  std::string out;
  Surface surface{lib};
  double scale = 1.0;
  if (format == PlotFormat::png) {
    scale = png_scale;
    surface.p = lib.cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width * scale),
                                               static_cast<int>(height * scale));
  } else {
    scale = points_per_pixel;
    surface.p = lib.cairo_pdf_surface_create_for_stream(append, &out, width * scale, height * scale);
  }
  Context cr{lib, lib.cairo_create(surface.p)};
  lib.cairo_scale(cr.p, scale, scale);
  const RsvgRectangle viewport{0.0, 0.0, width, height};
  if (!lib.rsvg_handle_render_document(handle.p, cr.p, &viewport, &error)) fail(lib, "cannot draw the plot", error);
  if (format == PlotFormat::png) {
    if (lib.cairo_surface_write_to_png_stream(surface.p, append, &out) != CAIRO_STATUS_SUCCESS) {
      fail(lib, "cannot encode the plot as PNG", nullptr);
    }
  } else {
    lib.cairo_surface_finish(surface.p);
  }
  if (lib.cairo_status(cr.p) != CAIRO_STATUS_SUCCESS || lib.cairo_surface_status(surface.p) != CAIRO_STATUS_SUCCESS) {
    fail(lib, std::string("cannot draw the plot: ") + lib.cairo_status_to_string(lib.cairo_surface_status(surface.p)),
         nullptr);
  }
  return out;
}

#else

const char* image_library() { return ""; }

std::string images_unavailable() {
  return "PNG and PDF plots need vorpel built with librsvg and cairo (librsvg2-dev, libcairo2-dev)";
}

std::string render_image(const std::string& svg, PlotFormat format) {
  if (format == PlotFormat::svg) return svg;
  throw textio::RunTimeError(images_unavailable(), "--plot");
}

#endif

}  // namespace vorpel::report
