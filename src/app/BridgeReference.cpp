#include "app/BridgeReference.h"

#include "app/KestrinModule.h"
#include "bridge/ZTUtil.h"
#include "speech/SimpleAudioRecorder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QStringList>

namespace app {

namespace {

QJsonArray parameters(const QMetaMethod &method)
{
    QJsonArray list;
    const QList<QByteArray> names = method.parameterNames();
    const QList<QByteArray> types = method.parameterTypes();
    for (int i = 0; i < types.size(); ++i) {
        list.append(QJsonObject{{QStringLiteral("name"), QString::fromLatin1(names.value(i))},
                                {QStringLiteral("type"), QString::fromLatin1(types.at(i))}});
    }
    return list;
}

QString signature(const QJsonObject &method)
{
    QStringList arguments;
    for (const QJsonValue &parameter : method.value(QStringLiteral("parameters")).toArray())
        arguments << parameter.toObject().value(QStringLiteral("type")).toString() + QLatin1Char(' ')
                         + parameter.toObject().value(QStringLiteral("name")).toString();
    return method.value(QStringLiteral("name")).toString() + QLatin1Char('(') + arguments.join(QStringLiteral(", "))
           + QLatin1Char(')');
}

QString cell(QString text)
{
    return text.replace(QLatin1Char('|'), QStringLiteral("\\|"));
}

// qmltypes names a pointer type without its star and flags it instead.
QString qmlTypeLine(const QString &type)
{
    if (type.endsWith(QLatin1Char('*')))
        return QStringLiteral("type: \"%1\"; isPointer: true").arg(type.chopped(1));
    return QStringLiteral("type: \"%1\"").arg(type);
}

QString qmlParameters(const QJsonArray &list, const QString &indent)
{
    QString text;
    for (const QJsonValue &value : list) {
        const QJsonObject parameter = value.toObject();
        text += indent + QStringLiteral("Parameter { name: \"%1\"; %2 }\n")
                             .arg(parameter.value(QStringLiteral("name")).toString(),
                                  qmlTypeLine(parameter.value(QStringLiteral("type")).toString()));
    }
    return text;
}

} // namespace

QJsonObject BridgeReference::describe(const QString &scriptName, const QMetaObject &metaObject)
{
    QJsonArray methods;
    QJsonArray signalList;
    // Members from QObject itself (destroyed, deleteLater, objectName) are
    // left out: they are the same on every object.
    for (int i = metaObject.methodOffset(); i < metaObject.methodCount(); ++i) {
        const QMetaMethod method = metaObject.method(i);
        QJsonObject entry{{QStringLiteral("name"), QString::fromLatin1(method.name())},
                          {QStringLiteral("parameters"), parameters(method)}};
        if (method.methodType() == QMetaMethod::Signal) {
            signalList.append(entry);
            continue;
        }
        // Scripts reach public slots and invokables only.
        if (method.access() != QMetaMethod::Public)
            continue;
        entry.insert(QStringLiteral("returnType"), QString::fromLatin1(method.typeName()));
        entry.insert(QStringLiteral("kind"), method.methodType() == QMetaMethod::Slot ? QStringLiteral("slot")
                                                                                      : QStringLiteral("invokable"));
        methods.append(entry);
    }
    QJsonArray properties;
    for (int i = metaObject.propertyOffset(); i < metaObject.propertyCount(); ++i) {
        const QMetaProperty property = metaObject.property(i);
        QJsonObject entry{{QStringLiteral("name"), QString::fromLatin1(property.name())},
                          {QStringLiteral("type"), QString::fromLatin1(property.typeName())},
                          {QStringLiteral("writable"), property.isWritable()}};
        if (property.hasNotifySignal())
            entry.insert(QStringLiteral("notify"), QString::fromLatin1(property.notifySignal().name()));
        properties.append(entry);
    }
    QString className = QString::fromLatin1(metaObject.className());
    className = className.mid(className.lastIndexOf(QLatin1Char(':')) + 1);
    return QJsonObject{{QStringLiteral("name"), scriptName},
                       {QStringLiteral("className"), className},
                       {QStringLiteral("methods"), methods},
                       {QStringLiteral("signals"), signalList},
                       {QStringLiteral("properties"), properties}};
}

QJsonObject BridgeReference::data()
{
    QJsonObject bridgeObject = describe(QStringLiteral("ztutil"), bridge::ZTUtil::staticMetaObject);
    bridgeObject.insert(QStringLiteral("singleton"), KestrinModule::bridgeTypeName());
    QJsonObject recorderObject =
        describe(QStringLiteral("MyAudioRecorder"), speech::SimpleAudioRecorder::staticMetaObject);
    recorderObject.insert(QStringLiteral("singleton"), KestrinModule::recorderTypeName());
    return QJsonObject{{QStringLiteral("module"), QString::fromLatin1(KestrinModule::uri())},
                       {QStringLiteral("objects"), QJsonArray{bridgeObject, recorderObject}}};
}

QByteArray BridgeReference::json()
{
    return QJsonDocument(data()).toJson(QJsonDocument::Indented);
}

QByteArray BridgeReference::markdown()
{
    QString text = QStringLiteral(
        "# Script objects: reference\n\n"
        "Generated from the host's meta-objects by `kestrin-host --dump-api=markdown`; do not edit by hand "
        "(a test compares this file with the host). `kestrin-host --dump-api=qmltypes` gives the same members "
        "as `Kestrin/plugins.qmltypes` for editors, `--dump-api=json` as data.\n\n"
        "A method listed several times with fewer arguments is one script method whose trailing arguments "
        "are optional.\n");
    for (const QJsonValue &value : data().value(QStringLiteral("objects")).toArray()) {
        const QJsonObject object = value.toObject();
        text += QStringLiteral("\n## `%1` (%2)\n")
                    .arg(object.value(QStringLiteral("name")).toString(),
                         object.value(QStringLiteral("className")).toString());
        text += QStringLiteral("\n### Methods\n\n| Method | Returns | Kind |\n|---|---|---|\n");
        for (const QJsonValue &m : object.value(QStringLiteral("methods")).toArray()) {
            const QJsonObject method = m.toObject();
            text += QStringLiteral("| `%1` | `%2` | %3 |\n")
                        .arg(cell(signature(method)), method.value(QStringLiteral("returnType")).toString(),
                             method.value(QStringLiteral("kind")).toString());
        }
        text += QStringLiteral("\n### Signals\n\nIn QML: `Connections { target: %1; function onName(...) {} }`.\n\n"
                               "| Signal |\n|---|\n")
                    .arg(object.value(QStringLiteral("name")).toString());
        for (const QJsonValue &s : object.value(QStringLiteral("signals")).toArray())
            text += QStringLiteral("| `%1` |\n").arg(cell(signature(s.toObject())));
        const QJsonArray properties = object.value(QStringLiteral("properties")).toArray();
        text += QStringLiteral("\n### Properties\n\n");
        if (properties.isEmpty()) {
            text += QStringLiteral("None.\n");
            continue;
        }
        text += QStringLiteral("| Property | Type | Access | Change signal |\n|---|---|---|---|\n");
        for (const QJsonValue &p : properties) {
            const QJsonObject property = p.toObject();
            text += QStringLiteral("| `%1` | `%2` | %3 | %4 |\n")
                        .arg(property.value(QStringLiteral("name")).toString(),
                             property.value(QStringLiteral("type")).toString(),
                             property.value(QStringLiteral("writable")).toBool() ? QStringLiteral("read, write")
                                                                                 : QStringLiteral("read"),
                             property.contains(QStringLiteral("notify"))
                                 ? QStringLiteral("`") + property.value(QStringLiteral("notify")).toString()
                                       + QStringLiteral("`")
                                 : QStringLiteral("none"));
        }
    }
    return text.toUtf8();
}

QByteArray BridgeReference::qmlTypes()
{
    QString text = QStringLiteral(
        "import QtQuick.tooling 1.2\n\n"
        "// The script objects of the Kestrin host: the singletons Bridge and Recorder of \"import Kestrin 1.0\",\n"
        "// which are the context properties \"ztutil\" and \"MyAudioRecorder\".\n"
        "// Generated by: kestrin-host --dump-api=qmltypes > docs/Kestrin/plugins.qmltypes\n\n"
        "Module {\n"
        "    dependencies: [\"QtQuick 2.15\"]\n");
    for (const QJsonValue &value : data().value(QStringLiteral("objects")).toArray()) {
        const QJsonObject object = value.toObject();
        const QString className = object.value(QStringLiteral("className")).toString();
        text += QStringLiteral("    Component {\n        name: \"%1\"\n        prototype: \"QObject\"\n"
                               "        exports: [\"%2/%3 1.0\"]\n        isCreatable: false\n        isSingleton: true\n"
                               "        exportMetaObjectRevisions: [0]\n")
                    .arg(className, QString::fromLatin1(KestrinModule::uri()),
                         object.value(QStringLiteral("singleton")).toString());
        for (const QJsonValue &p : object.value(QStringLiteral("properties")).toArray()) {
            const QJsonObject property = p.toObject();
            text += QStringLiteral("        Property { name: \"%1\"; %2%3 }\n")
                        .arg(property.value(QStringLiteral("name")).toString(),
                             qmlTypeLine(property.value(QStringLiteral("type")).toString()),
                             property.value(QStringLiteral("writable")).toBool() ? QString()
                                                                                 : QStringLiteral("; isReadonly: true"));
        }
        for (const QJsonValue &s : object.value(QStringLiteral("signals")).toArray()) {
            const QJsonObject signal = s.toObject();
            const QJsonArray list = signal.value(QStringLiteral("parameters")).toArray();
            if (list.isEmpty()) {
                text += QStringLiteral("        Signal { name: \"%1\" }\n").arg(signal.value(QStringLiteral("name")).toString());
                continue;
            }
            text += QStringLiteral("        Signal {\n            name: \"%1\"\n").arg(signal.value(QStringLiteral("name")).toString());
            text += qmlParameters(list, QStringLiteral("            ")) + QStringLiteral("        }\n");
        }
        for (const QJsonValue &m : object.value(QStringLiteral("methods")).toArray()) {
            const QJsonObject method = m.toObject();
            const QString returnType = method.value(QStringLiteral("returnType")).toString();
            const QJsonArray list = method.value(QStringLiteral("parameters")).toArray();
            const QString typeLine = returnType == QLatin1String("void") ? QString() : qmlTypeLine(returnType);
            if (list.isEmpty()) {
                text += QStringLiteral("        Method { name: \"%1\"%2 }\n")
                            .arg(method.value(QStringLiteral("name")).toString(),
                                 typeLine.isEmpty() ? QString() : QStringLiteral("; ") + typeLine);
                continue;
            }
            text += QStringLiteral("        Method {\n            name: \"%1\"\n").arg(method.value(QStringLiteral("name")).toString());
            if (!typeLine.isEmpty())
                text += QStringLiteral("            ") + typeLine + QLatin1Char('\n');
            text += qmlParameters(list, QStringLiteral("            ")) + QStringLiteral("        }\n");
        }
        text += QStringLiteral("    }\n");
    }
    text += QStringLiteral("}\n");
    return text.toUtf8();
}

QByteArray BridgeReference::render(const QString &format)
{
    if (format == QLatin1String("json"))
        return json();
    if (format == QLatin1String("markdown"))
        return markdown();
    if (format == QLatin1String("qmltypes"))
        return qmlTypes();
    return QByteArray();
}

} // namespace app
