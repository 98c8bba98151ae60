/*
 * Walks the menu bar from left to right. Each bar entry that has a menu is clicked open and given
 * up to 2 s to show. The pointer then rests 20 ms on each entry that is not a separator. Escape
 * closes the menu, which is given another 2 s to hide.
 */
#include "support/menus.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

bool browseMenus(QMainWindow *window)
{
    QMenuBar *bar = window->menuBar();
    for (QAction *menuAction : bar->actions()) {
        QMenu *menu = menuAction->menu();
        // Bar entries that have no menu are passed over.
        if (!menu)
            continue;
        QTest::mouseMove(bar, bar->actionGeometry(menuAction).center());
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menuAction).center());
        if (!QTest::qWaitFor([menu] { return menu->isVisible(); }, 2000))
            return false;
        for (QAction *entry : menu->actions()) {
            if (entry->isSeparator())
                continue;
            QTest::mouseMove(menu, menu->actionGeometry(entry).center());
            QTest::qWait(20);
        }
        QTest::keyClick(menu, Qt::Key_Escape);
        // Waiting here keeps two menus from being open at once. A menu that stays open fails the
        // walk.
        if (!QTest::qWaitFor([menu] { return !menu->isVisible(); }, 2000))
            return false;
    }
    return true;
}
