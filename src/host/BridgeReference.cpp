#include "host/BridgeReference.h"

#include "host/BridgeDescriptions.h"
#include "host/KestrinModule.h"
#include "bridge/ZTUtil.h"
#include "services/speech/SimpleAudioRecorder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QSet>
#include <QStringList>

namespace host {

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
    // The behaviour text of each member; an overload after the first names
    // its defaults only.
    const auto addText = [&scriptName](QJsonArray *list, const QString &keyPrefix) {
        QSet<QString> described;
        for (int i = 0; i < list->size(); ++i) {
            QJsonObject entry = list->at(i).toObject();
            const QString name = entry.value(QStringLiteral("name")).toString();
            QString description = BridgeDescriptions::of(scriptName, keyPrefix + name);
            if (description.isEmpty())
                description = BridgeDescriptions::of(scriptName, name);
            entry.insert(QStringLiteral("description"),
                         described.contains(name) ? QStringLiteral("Short form of the above.") : description);
            if (BridgeDescriptions::neverEmitted(scriptName, name))
                entry.insert(QStringLiteral("neverEmitted"), true);
            described.insert(name);
            list->replace(i, entry);
        }
    };
    addText(&methods, QString());
    addText(&signalList, QString());
    addText(&properties, QStringLiteral("property:"));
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
        if (object.contains(QStringLiteral("singleton")))
            text += QStringLiteral("\nAlso `%1.%2` after `import %1 1.0`: the same object.\n")
                        .arg(data().value(QStringLiteral("module")).toString(),
                             object.value(QStringLiteral("singleton")).toString());
        text += QStringLiteral("\n### Methods\n\n| Method | Returns | Kind | What it does |\n|---|---|---|---|\n");
        for (const QJsonValue &m : object.value(QStringLiteral("methods")).toArray()) {
            const QJsonObject method = m.toObject();
            text += QStringLiteral("| `%1` | `%2` | %3 | %4 |\n")
                        .arg(cell(signature(method)), method.value(QStringLiteral("returnType")).toString(),
                             method.value(QStringLiteral("kind")).toString(),
                             cell(method.value(QStringLiteral("description")).toString()));
        }
        text += QStringLiteral("\n### Signals\n\nIn QML: `Connections { target: %1; function onName(...) {} }`.\n\n"
                               "| Signal | What it tells |\n|---|---|\n")
                    .arg(object.value(QStringLiteral("name")).toString());
        for (const QJsonValue &s : object.value(QStringLiteral("signals")).toArray()) {
            const QJsonObject signal = s.toObject();
            text += QStringLiteral("| `%1` | %2%3 |\n")
                        .arg(cell(signature(signal)),
                             signal.value(QStringLiteral("neverEmitted")).toBool() ? QStringLiteral("**Never emitted.** ")
                                                                                   : QString(),
                             cell(signal.value(QStringLiteral("description")).toString()));
        }
        const QJsonArray properties = object.value(QStringLiteral("properties")).toArray();
        text += QStringLiteral("\n### Properties\n\n");
        if (properties.isEmpty()) {
            text += QStringLiteral("None.\n");
            continue;
        }
        text += QStringLiteral("| Property | Type | Access | Change signal | What it is |\n|---|---|---|---|---|\n");
        for (const QJsonValue &p : properties) {
            const QJsonObject property = p.toObject();
            text += QStringLiteral("| `%1` | `%2` | %3 | %4 | %5 |\n")
                        .arg(property.value(QStringLiteral("name")).toString(),
                             property.value(QStringLiteral("type")).toString(),
                             property.value(QStringLiteral("writable")).toBool() ? QStringLiteral("read, write")
                                                                                 : QStringLiteral("read"),
                             property.contains(QStringLiteral("notify"))
                                 ? QStringLiteral("`") + property.value(QStringLiteral("notify")).toString()
                                       + QStringLiteral("`")
                                 : QStringLiteral("none"),
                             cell(property.value(QStringLiteral("description")).toString()));
        }
    }
    text += QStringLiteral(
        "\n## `$` (script global)\n\n"
        "An object the host sets before the UI loads; plain values, kept across reloads. qmllint cannot know it "
        "(with `-U` it reports `$` as unqualified).\n\n"
        "| Key | Value in this host |\n|---|---|\n"
        "| `isDebug` | true when the flags file says `{\"isDebug\":true}` (the data folder is then `VuviZiri`) |\n"
        "| `isEditor` | false |\n"
        "| `isSoftwareMode` | true when Qt Quick draws with its software renderer (no GPU, or forced) |\n"
        "| `canSwitchSoftwareMode` | true |\n"
        "| `isSupportQtAV` | true |\n"
        "| `buildInfo` | the build stamp, a text |\n"
        "| `buildVersion` | the build number, 2 |\n"
        "| `supportNewGet` | false |\n"
        "| `supportHostName` | false |\n");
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

} // namespace host
