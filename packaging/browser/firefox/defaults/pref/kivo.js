// kivo's new tab for Firefox (make browser-setup): at start-up Firefox runs kivo.cfg, beside
// its program, with the browser's own privileges, which the new tab's address needs.
pref("general.config.filename", "kivo.cfg");
pref("general.config.obscure_value", 0);
pref("general.config.sandbox_enabled", false);
