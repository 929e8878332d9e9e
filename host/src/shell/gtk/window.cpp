#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "body_script.hpp"
#include "glib_ptr.hpp"
#include "log.hpp"
#include "product_icon.hpp"
#include "scheme_bridge.hpp"

namespace velmora {

namespace {

constexpr const char* kTitle = "Velmora客服";
constexpr const char* kScheme = "app";
constexpr const char* kStartUrl = "app://localhost/";
constexpr const char* kDataFolder = "velmora-kefu";
constexpr int kWidth = 1200, kHeight = 800, kMinWidth = 900, kMinHeight = 600;

// What the window's signal handlers share; lives on runWindow's stack for the whole run.
struct WindowState {
    GtkWindow* window = nullptr;
    std::vector<GObjectPtr<GdkPixbuf>> icons;
    bool iconsDecoded = false;
};

// The product icon in every size it comes in; a size that fails to decode is left out, and
// with none the window keeps the icon it has.
void applyWindowIcon(WindowState& state) {
    if (!state.iconsDecoded) {
        state.iconsDecoded = true;
        for (std::string_view png : productIconPngs()) {
            auto loader = adoptGObject(gdk_pixbuf_loader_new_with_type("png", nullptr));
            if (!loader) continue;
            bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(),
                                              nullptr);
            ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
            GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
            if (pixbuf) state.icons.push_back(refGObject(pixbuf));
        }
    }
    if (state.icons.empty()) return;
    GList* list = nullptr;
    for (auto& icon : state.icons) list = g_list_append(list, icon.get());
    gtk_window_set_icon_list(state.window, list);  // takes its own references
    g_list_free(list);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // After every page load, reloads included.
    if (event == WEBKIT_LOAD_COMMITTED) applyWindowIcon(*static_cast<WindowState*>(data));
}

// Raised for the main frame's own load only. When its answer was a redirect (the console
// paths), the window goes to the target instead of showing an error page.
gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer) {
    if (error == nullptr || error->domain != schemeRedirectQuark()) return FALSE;
    if (error->message && *error->message) webkit_web_view_load_uri(view, error->message);
    return TRUE;
}

void useWhiteBackground(GtkWidget* window, WebKitWebView* view) {
    auto css = adoptGObject(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "window { background-color: #ffffff; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
    webkit_web_view_set_background_color(view, &white);
}

struct UserScriptUnref {
    void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};
struct MainLoopUnref {
    void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

}  // namespace

int runWindow(const Handler& handler) {
    // A page that stops reading an answer must not kill the process (idempotent with main).
    std::signal(SIGPIPE, SIG_IGN);
    if (!gtk_init_check(nullptr, nullptr)) {
        logLine("[window] cannot open the desktop window: no display available");
        return 1;
    }
    g_set_application_name(kTitle);

    WindowState state;
    SchemeBridge bridge(handler);

    // Storage in a per-user folder of its own, so a token saved before a restart is there
    // after it. No lock on it: a second start opens a second window on the same folder.
    GCharPtr dataDir(g_build_filename(g_get_user_data_dir(), kDataFolder, nullptr));
    GCharPtr cacheDir(g_build_filename(g_get_user_cache_dir(), kDataFolder, nullptr));
    auto dataManager = adoptGObject(webkit_website_data_manager_new(
        "base-data-directory", dataDir.get(), "base-cache-directory", cacheDir.get(), nullptr));
    auto context = adoptGObject(webkit_web_context_new_with_website_data_manager(dataManager.get()));
    bridge.registerScheme(context.get(), kScheme);

    auto content = adoptGObject(webkit_user_content_manager_new());
    std::unique_ptr<WebKitUserScript, UserScriptUnref> script(
        webkit_user_script_new(bodyScript(kScheme).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());

    auto settings = adoptGObject(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);

    auto view = adoptGObject(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", content.get(), "settings",
        settings.get(), nullptr))));
    // Dropping files onto the window would navigate away from the application.
    gtk_drag_dest_unset(GTK_WIDGET(view.get()));

    auto window = refGObject(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    gtk_window_set_title(window.get(), kTitle);
    gtk_window_set_default_size(window.get(), kWidth, kHeight);
    GdkGeometry minimum{};
    minimum.min_width = kMinWidth;
    minimum.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window.get(), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window.get(), GTK_WIN_POS_CENTER);
    useWhiteBackground(GTK_WIDGET(window.get()), view.get());
    gtk_container_add(GTK_CONTAINER(window.get()), GTK_WIDGET(view.get()));

    state.window = window.get();
    g_signal_connect(view.get(), "load-changed", G_CALLBACK(onLoadChanged), &state);
    g_signal_connect(view.get(), "load-failed", G_CALLBACK(onLoadFailed), &state);

    std::unique_ptr<GMainLoop, MainLoopUnref> loop(g_main_loop_new(nullptr, FALSE));
    g_signal_connect_swapped(window.get(), "destroy", G_CALLBACK(g_main_loop_quit), loop.get());

    webkit_web_view_load_uri(view.get(), kStartUrl);
    gtk_widget_show_all(GTK_WIDGET(window.get()));
    g_main_loop_run(loop.get());

    // The window is gone (closing destroyed it, and the view with it).
    g_signal_handlers_disconnect_by_data(view.get(), &state);
    bridge.shutdown();
    return 0;
}

}  // namespace velmora
