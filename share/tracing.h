#ifndef TRACING_H
#define TRACING_H

#include <QDebug>
#include <QString>

#include <algorithm>

// Whether `c` is a control character: C0 (U+0000 to U+001F), DEL (U+007F)
// or C1 (U+0080 to U+009F).
inline bool isControlCharacter(QChar c)
{
    const char16_t code = c.unicode();
    return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

// `line` with each control character written as \x and two lowercase hex
// digits; every other character stays as it is. Trace lines carry names
// that peers chose, and a terminal takes ESC, BEL and their C1 forms as
// commands (setting its title, clearing the screen).
inline QString escapeControlCharacters(const QString &line)
{
    if (std::none_of(line.begin(), line.end(), isControlCharacter))
        return line;
    static constexpr char HexDigits[] = "0123456789abcdef";
    QString escaped;
    escaped.reserve(line.size() + 8);
    for (const QChar c : line) {
        if (!isControlCharacter(c)) {
            escaped += c;
            continue;
        }
        escaped += QLatin1String("\\x");
        escaped += QLatin1Char(HexDigits[c.unicode() >> 4]);
        escaped += QLatin1Char(HexDigits[c.unicode() & 0xf]);
    }
    return escaped;
}

// One finished line of plain text on the debug output. Peer data only ever
// arrives here inside `line`, never as a format, and leaves with its control
// characters escaped.
inline void trace(const QString &line)
{
    qDebug().noquote() << escapeControlCharacters(line);
}

#endif
