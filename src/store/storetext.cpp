#include "store/storetext.h"

#include "gsm/tpdufields.h"

#include <QString>

namespace kestrel {

namespace {

// TS 23.038 6.2.1: the default alphabet in Unicode (0x1B is the escape, never looked up here).
const char16_t kDefaultAlphabet[128] = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC', // 00
    u'\u00F2', u'\u00C7', u'\n',     u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5', // 08
    u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8', // 10
    u'\u03A3', u'\u0398', u'\u039E', u'\u00A0', u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9', // 18
    u' ',      u'!',      u'"',      u'#',      u'\u00A4', u'%',      u'&',      u'\'',     // 20
    u'(',      u')',      u'*',      u'+',      u',',      u'-',      u'.',      u'/',      // 28
    u'0',      u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',      // 30
    u'8',      u'9',      u':',      u';',      u'<',      u'=',      u'>',      u'?',      // 38
    u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',      u'F',      u'G',      // 40
    u'H',      u'I',      u'J',      u'K',      u'L',      u'M',      u'N',      u'O',      // 48
    u'P',      u'Q',      u'R',      u'S',      u'T',      u'U',      u'V',      u'W',      // 50
    u'X',      u'Y',      u'Z',      u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7', // 58
    u'\u00BF', u'a',      u'b',      u'c',      u'd',      u'e',      u'f',      u'g',      // 60
    u'h',      u'i',      u'j',      u'k',      u'l',      u'm',      u'n',      u'o',      // 68
    u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',      u'w',      // 70
    u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0', // 78
};

// TS 23.038 6.2.1.1: the extension table; 0 where it defines nothing.
char16_t extension(uint8_t code)
{
    switch (code) {
    case 0x0A:
        return u'\f';
    case 0x14:
        return u'^';
    case 0x28:
        return u'{';
    case 0x29:
        return u'}';
    case 0x2F:
        return u'\\';
    case 0x3C:
        return u'[';
    case 0x3D:
        return u'~';
    case 0x3E:
        return u']';
    case 0x40:
        return u'|';
    case 0x65:
        return u'\u20AC';
    default:
        return 0;
    }
}

std::string toUTF8(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

} // namespace

std::string GSMCodesToUTF8(std::string_view codes)
{
    QString text;
    text.reserve(static_cast<qsizetype>(codes.size()));
    for (size_t i = 0; i < codes.size(); ++i) {
        const uint8_t code = static_cast<uint8_t>(codes[i]) & 0x7F;
        if (code != kGSMEscape) {
            text += QChar(kDefaultAlphabet[code]);
            continue;
        }
        if (++i == codes.size())
            break; // a trailing escape stands for nothing
        const uint8_t next = static_cast<uint8_t>(codes[i]) & 0x7F;
        // TS 23.038 6.2.1.1: a code the extension table lacks shows as its default-alphabet
        // character; an escape after an escape (a further table) as a space.
        if (char16_t c = extension(next))
            text += QChar(c);
        else
            text += QChar(next == kGSMEscape ? u' ' : kDefaultAlphabet[next]);
    }
    return toUTF8(text);
}

std::string UCS2ToUTF8(std::string_view octets)
{
    // Surrogate pairs stay pairs, so characters beyond the basic plane (emoji) come out whole; a
    // lone surrogate becomes the replacement character.
    const std::u16string wide = UCS2ToWide(octets);
    return toUTF8(QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size())));
}

std::string Model8BitToUTF8(std::string_view text)
{
    QString result = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    result.replace(QChar(0x80), QChar(0x20AC));
    return toUTF8(result);
}

std::string UserDataToUTF8(uint8_t DCS, std::string_view body)
{
    switch (SMSAlphabet(DCS)) {
    case TDCSAlphabet::da7Bit:
        return GSMCodesToUTF8(body);
    case TDCSAlphabet::daUCS2:
        return UCS2ToUTF8(body);
    case TDCSAlphabet::da8Bit:
        break;
    }
    return Model8BitToUTF8(body);
}

std::string LooseUTF8(std::string_view octets)
{
    const QByteArray bytes(octets.data(), static_cast<qsizetype>(octets.size()));
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() == bytes)
        return std::string(octets);
    return toUTF8(QString::fromLatin1(bytes));
}

} // namespace kestrel
