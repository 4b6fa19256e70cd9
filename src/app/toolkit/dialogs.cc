// Alerts and file choosers: modal GTK dialogs, or the test hooks in their place.

#include <gtk/gtk.h>

#include "app/toolkit/toolkit.h"
#include "app/toolkit/toolkit_internal.h"

namespace skiffgate::app::toolkit {

namespace {

// Empty until SetDialogHooks is called; each hook replaces its own dialog, and one left unset
// keeps the GTK dialog.
DialogHooks g_hooks;

// Runs a dialog in front of everything (a tray app has no window of its own to lean on).
int RunDialog(GtkWidget* dialog) {
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // Blocks in a nested main loop until the user answers, so work queued for the main loop still
  // runs meanwhile. The dialog survives the call, and the caller has to destroy it.
  return gtk_dialog_run(GTK_DIALOG(dialog));
}

// GTK hands over both the list and its strings, so each name is copied and freed before the list
// itself. No selection is a null list and gives an empty vector.
std::vector<std::string> Filenames(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = files; l; l = l->next) {
    out.emplace_back(static_cast<char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(files);
  return out;
}

}  // namespace

void SetDialogHooks(DialogHooks hooks) { g_hooks = std::move(hooks); }

// Returns the index of the pressed button. For {"Delete", "Cancel"} that is 0 or 1, and GTK's
// negative response for a closed window, -4, becomes 1 as well. Callers should therefore put the
// harmless choice last.
int Alert(AlertStyle style, const std::string& message, const std::string& informative,
          const std::vector<std::string>& buttons) {
  if (g_hooks.alert) return g_hooks.alert(style, message, informative, buttons);
  GtkMessageType type = style == AlertStyle::kWarning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The text goes through "%s" because GTK expects a printf format, and a percent sign in a
  // message must stay plain text.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", message.c_str());
  if (!informative.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             informative.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), "Skiffgate");
  std::vector<std::string> shown = buttons;
  // At least one button is needed to dismiss the dialog; the result is then always 0.
  if (shown.empty()) shown.push_back("OK");
  // The first button is the default and goes rightmost, as on both desktops' conventions; the
  // response id is the button's index.
  for (int i = int(shown.size()) - 1; i >= 0; i--) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), shown[i].c_str(), i);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  int response = RunDialog(dialog);
  gtk_widget_destroy(dialog);
  // Closing the dialog (Escape, the window's close button) counts as the last button, the one
  // that cancels.
  if (response < 0 || response >= int(shown.size())) response = int(shown.size()) - 1;
  return response;
}

// Returns the chosen paths, or an empty vector when the user cancels.
std::vector<std::string> OpenFiles(const std::string& message, bool multiple) {
  if (g_hooks.open) return g_hooks.open(message, multiple);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(message.c_str(), nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Filenames reads local paths, which a remote location may not have.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  std::vector<std::string> out;
  // The selection lives in the chooser, so it is read before the dialog is destroyed.
  if (RunDialog(dialog) == GTK_RESPONSE_ACCEPT) out = Filenames(GTK_FILE_CHOOSER(dialog));
  gtk_widget_destroy(dialog);
  return out;
}

// Only asks for a path and writes nothing itself; an empty string means the user cancelled.
std::string SaveFile(const std::string& message, const std::string& name) {
  if (g_hooks.save) return g_hooks.save(message, name);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(message.c_str(), nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  // GTK asks before an existing file is chosen, so the caller gets a path the user has already
  // agreed to replace.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // Only a suggestion for the name field; the file need not exist.
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  std::string out;
  if (RunDialog(dialog) == GTK_RESPONSE_ACCEPT) {
    auto files = Filenames(GTK_FILE_CHOOSER(dialog));
    if (!files.empty()) out = files[0];
  }
  gtk_widget_destroy(dialog);
  return out;
}

}  // namespace skiffgate::app::toolkit
