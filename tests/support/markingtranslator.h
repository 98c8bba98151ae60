#ifndef MARKINGTRANSLATOR_H
#define MARKINGTRANSLATOR_H

// A translator that shows which texts pass through translation: while it
// lives it is installed, and every text asked for in the window's context
// "MainWindow" comes back with a mark in front. A text of any other context
// of the program's own (one that is not the toolkit's, whose contexts all
// start with "Q") comes back marked and named after its context, so that a
// text translated under the wrong name shows as well. Texts that never pass
// through translation stay as written.

#include <QCoreApplication>
#include <QString>
#include <QTranslator>

class MarkingTranslator : public QTranslator
{
public:
    MarkingTranslator() { QCoreApplication::installTranslator(this); }
    ~MarkingTranslator() override { QCoreApplication::removeTranslator(this); }
    MarkingTranslator(const MarkingTranslator &) = delete;
    MarkingTranslator &operator=(const MarkingTranslator &) = delete;

    // The text as it shows once translated in the window's context.
    static QString marked(const QString &text) { return mark() + text; }
    static QString mark() { return QStringLiteral("\u00ab"); }

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        const QString text = QString::fromUtf8(sourceText);
        if (qstrcmp(context, "MainWindow") == 0)
            return marked(text);
        if (context && context[0] != 'Q')
            return mark() + QString::fromUtf8(context) + QLatin1Char('|') + text;
        return QString();
    }

    bool isEmpty() const override { return false; }
};

#endif
