#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the system knows of one serial port: enough to tell three USB adapters apart. Texts are
// empty and ids absent where it knows nothing.
struct PortRecord {
    QString name;
    QString description;
    QString manufacturer;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
    QString serialNumber;
};

// The serial ports the system reports, then the names in TARNEX_EXTRA_PORTS
// (separated like PATH), so that virtual ports such as a simulator's can be chosen.
QStringList availablePortNames();
// The same ports, in the same order, with what the system knows of each.
QList<PortRecord> availablePortRecords();

// A header and one line per port in aligned columns: name, description, maker, USB vendor and
// product ids (four hex digits) and serial number, "-" where unknown. Every line ends in '\n'.
QString formatPortTable(const QList<PortRecord> &ports);
