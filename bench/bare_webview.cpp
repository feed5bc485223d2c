// The baseline of the desktop benchmark: a bare WebKitGTK window of the program's size showing a
// small page from a string, with WebKit's defaults. Writes "painted" to standard output once the
// page's first frame is on screen, found the same way as the program's "Page painted" line: two
// animation frames after the load finished. Runs until it is stopped.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

static const char kPage[] =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Bare</title>"
    "<style>body{font-family:sans-serif;margin:24px;background:#f5f6f8;color:#1d2330}"
    "header{font-size:20px;font-weight:600;margin-bottom:12px}"
    ".card{background:#fff;border-radius:8px;padding:16px;box-shadow:0 1px 3px #0002}</style>"
    "</head><body><header>Kleine Seite</header><div class=\"card\"><p>Status: Getrennt</p>"
    "<p>Version 1.0.2</p></div></body></html>";

static const char kTwoFrames[] =
    "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => "
    "done(true))));";

static void on_painted(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    fprintf(stderr, "first paint not seen: %s\n", error->message);
    g_error_free(error);
    return;
  }
  g_object_unref(value);
  printf("painted\n");
  fflush(stdout);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_painted, nullptr);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
