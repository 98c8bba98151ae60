#ifndef MENUS_H
#define MENUS_H

class QMainWindow;

// Uses the window's menus as a user who looks around: opens each menu of
// the menu bar with the mouse, moves the pointer over every entry, and
// closes the menu again with Escape. Triggers nothing. False when a menu
// did not open.
bool browseMenus(QMainWindow *window);

#endif
