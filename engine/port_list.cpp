/*
 * Collects serial ports as records and lays them out as a text table. availablePortRecords is the
 * one source: availablePortNames takes its names from it, so both lists agree in order.
 * formatPortTable turns each record into a row of cleaned cells, measures the columns, then pads
 * them.
 */
#include "port_list.h"

#include <QDir>
#include <QSerialPortInfo>

#include <algorithm>
#include <array>

namespace {

constexpr int kColumns = 6;
using Row = std::array<QString, kColumns>;

// A device chooses its own texts: a line break or an escape sequence in one must not break the
// one-line-per-port layout, nor reach the terminal.
QString cell(const QString &text)
{
    QString shown = text;
    // simplified() treats only whitespace, so an escape character would survive it; turned into a
    // space first, "A\r\nB" becomes "A B".
    for (QChar &c : shown)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    shown = shown.simplified();
    return shown.isEmpty() ? QStringLiteral("-") : shown;
}

// Characters, not UTF-16 units: a letter beyond the first plane takes one column, not two.
int shownWidth(const QString &text)
{
    return int(text.toUcs4().size());
}

// The id 0x403 shows as "0403"; an id of 0 that is present shows as "0000", not "-".
QString cell(std::optional<quint16> id)
{
    return id ? QStringLiteral("%1").arg(*id, 4, 16, QLatin1Char('0')) : QStringLiteral("-");
}

} // namespace

QStringList availablePortNames()
{
    QStringList names;
    for (const PortRecord &port : availablePortRecords())
        names << port.name;
    return names;
}

QList<PortRecord> availablePortRecords()
{
    QList<PortRecord> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        PortRecord port{info.portName(),    info.description(), info.manufacturer(), {}, {},
                        info.serialNumber()};
        if (info.hasVendorIdentifier())
            port.vendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            port.productId = info.productIdentifier();
        ports << port;
    }
    const QString extra = qEnvironmentVariable("TARNEX_EXTRA_PORTS");
    // An unset variable yields no names. Names are not compared with the system's ports, so one
    // found in both places is listed twice.
    for (const QString &name : extra.split(QDir::listSeparator(), Qt::SkipEmptyParts))
        ports << PortRecord{name, {}, {}, {}, {}, {}};
    return ports;
}

QString formatPortTable(const QList<PortRecord> &ports)
{
    QList<Row> rows{{QStringLiteral("PORT"), QStringLiteral("DESCRIPTION"), QStringLiteral("MAKER"),
                     QStringLiteral("VID"), QStringLiteral("PID"), QStringLiteral("SERIAL")}};
    for (const PortRecord &port : ports)
        rows << Row{cell(port.name),     cell(port.description), cell(port.manufacturer),
                    cell(port.vendorId), cell(port.productId),   cell(port.serialNumber)};
    // The header row is measured too, so a column is at least as wide as its title.
    std::array<int, kColumns> widths{};
    for (const Row &row : rows)
        for (int i = 0; i < kColumns; ++i)
            widths[i] = std::max(widths[i], shownWidth(row[i]));
    QString table;
    for (const Row &row : rows) {
        QString line;
        // For a widest name "ttyUSB0" of 7 characters, "PORT" gets 7 - 4 + 2 = 5 spaces. The last
        // column gets none, so padding adds no trailing blanks.
        for (int i = 0; i < kColumns; ++i)
            line += i + 1 < kColumns
                        ? row[i] + QString(widths[i] - shownWidth(row[i]) + 2, QLatin1Char(' '))
                        : row[i];
        table += line + QLatin1Char('\n');
    }
    return table;
}
