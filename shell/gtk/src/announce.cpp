#include "announce.hpp"

namespace tavlin_shell::gtk {

namespace {

constexpr const char* kKey = "tavlin-announcer";

// A label that is never drawn: only its accessible is used, a notification that is a child of
// the window's accessible. Screen readers speak a notification when it is shown, so each text is
// one "shown" change of the same object.
GtkLabel* announcer(GtkWindow* window) {
  if (auto* label = static_cast<GtkLabel*>(g_object_get_data(G_OBJECT(window), kKey))) return label;
  GtkWidget* label = gtk_label_new(nullptr);
  g_object_ref_sink(label);
  // The window keeps the label until it is finalized.
  g_object_set_data_full(G_OBJECT(window), kKey, label, g_object_unref);
  AtkObject* accessible = gtk_widget_get_accessible(label);
  atk_object_set_role(accessible, ATK_ROLE_NOTIFICATION);
  atk_object_set_parent(accessible, gtk_widget_get_accessible(GTK_WIDGET(window)));
  return GTK_LABEL(label);
}

}  // namespace

void announce(GtkWindow* window, const std::string& text) {
  // A notification is spoken whichever window is active: a hidden panel keeps quiet.
  if (text.empty() || !gtk_widget_get_mapped(GTK_WIDGET(window))) return;
  GtkLabel* label = announcer(window);
  gtk_label_set_text(label, text.c_str());
  atk_object_notify_state_change(gtk_widget_get_accessible(GTK_WIDGET(label)), ATK_STATE_SHOWING, TRUE);
}

}  // namespace tavlin_shell::gtk
