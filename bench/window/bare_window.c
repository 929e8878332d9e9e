/* The benchmark's peer: the least a WebKitGTK program does to show a page from a custom URI
 * scheme. A 1200 x 800 window whose web view loads app://localhost/ from the files of the
 * folder given as the only argument ("/admin/..." names the same files, unknown paths get
 * index.html), read whole and answered at once. */
#include <string.h>
#include <webkit2/webkit2.h>

static const char *root;

static const char *type_of(const char *name) {
    if (g_str_has_suffix(name, ".html")) return "text/html";
    if (g_str_has_suffix(name, ".js")) return "application/javascript";
    if (g_str_has_suffix(name, ".css")) return "text/css";
    if (g_str_has_suffix(name, ".png")) return "image/png";
    if (g_str_has_suffix(name, ".svg")) return "image/svg+xml";
    if (g_str_has_suffix(name, ".woff2")) return "font/woff2";
    return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest *request, gpointer unused) {
    const char *path = webkit_uri_scheme_request_get_path(request);
    (void)unused;
    if (g_str_has_prefix(path, "/admin")) path += 6;
    if (*path == '\0' || strcmp(path, "/") == 0) path = "/index.html";
    gchar *name = g_build_filename(root, path, NULL);
    gchar *data = NULL;
    gsize length = 0;
    if (!g_file_get_contents(name, &data, &length, NULL)) {
        g_free(name);
        name = g_build_filename(root, "index.html", NULL);
        if (!g_file_get_contents(name, &data, &length, NULL)) {
            GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            g_free(name);
            return;
        }
    }
    GInputStream *stream = g_memory_input_stream_new_from_data(data, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, type_of(name));
    g_object_unref(stream);
    g_free(name);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        g_printerr("usage: %s PAGE_FOLDER\n", argv[0]);
        return 2;
    }
    root = argv[1];
    gtk_init(&argc, &argv);
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "app", serve, NULL, NULL);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget *view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
