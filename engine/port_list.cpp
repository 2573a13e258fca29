#include "port_list.h"

#include <QDir>
#include <QSerialPortInfo>

QStringList availablePortNames()
{
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names << info.portName();
    const QString extra = qEnvironmentVariable("TARNEX_EXTRA_PORTS");
    names << extra.split(QDir::listSeparator(), Qt::SkipEmptyParts);
    return names;
}
