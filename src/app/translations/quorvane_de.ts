<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>AppDelegate</name>
    <message>
        <source>About...</source>
        <translation>Über...</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Active connections</source>
        <translation>Aktive Verbindungen</translation>
    </message>
    <message>
        <source>Smart card module %1 does not respond.</source>
        <translation>Das Chipkartenmodul %1 antwortet nicht. Seine Karten sind erst wieder nutzbar, wenn es antwortet; ziehen Sie Karte oder Leser ab und stecken Sie sie wieder ein.</translation>
    </message>
    <message>
        <source>Smart card module %1 responds again.</source>
        <translation>Das Chipkartenmodul %1 antwortet wieder.</translation>
    </message>
</context>
<context>
    <name>PanelAboutController</name>
    <message>
        <source>About title</source>
        <translation>Über Quorvane</translation>
    </message>
    <message>
        <source>About copyright</source>
        <translation>Copyright © 2026 Die Quorvane-Entwickler</translation>
    </message>
    <message>
        <source>About version version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>About text</source>
        <translation>Ermöglicht Webanwendungen den Zugriff auf die Chipkarten dieses Computers – mit Ihrer Zustimmung.</translation>
    </message>
</context>
<context>
    <name>PanelActiveConnectionsController</name>
    <message>
        <source>Active connections</source>
        <translation>Aktive Verbindungen</translation>
    </message>
    <message>
        <source>Url</source>
        <translation>Serveradresse</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Protokoll</translation>
    </message>
    <message>
        <source>Task</source>
        <translation>Auftrag</translation>
    </message>
    <message>
        <source>Close connection</source>
        <translation>Verbindung schließen</translation>
    </message>
    <message>
        <source>Close all connections</source>
        <translation>Alle Verbindungen schließen</translation>
    </message>
    <message>
        <source>Operation error</source>
        <translation>Verbindung kann nicht geschlossen werden</translation>
    </message>
    <message>
        <source>None connection selected</source>
        <translation>Es ist keine Verbindung ausgewählt.</translation>
    </message>
    <message>
        <source>Select connection from table</source>
        <translation>Wählen Sie zuerst eine Verbindung in der Tabelle aus.</translation>
    </message>
</context>
<context>
    <name>PanelVerifyCredentialController</name>
    <message>
        <source>Quorvane: sign with your smart card</source>
        <translation>Quorvane: mit Ihrer Chipkarte signieren</translation>
    </message>
    <message>
        <source>Card %1, number %2</source>
        <translation>Karte %1, Nummer %2</translation>
    </message>
    <message>
        <source>Card number %1</source>
        <translation>Kartennummer %1</translation>
    </message>
    <message>
        <source>Certificate holder: %1</source>
        <translation>Zertifikatsinhaber: %1</translation>
    </message>
    <message>
        <source>Your PIN will make %1 signatures.</source>
        <translation>Mit Ihrer PIN werden %1 Signaturen erstellt.</translation>
    </message>
    <message>
        <source>Enter your PIN on the reader.</source>
        <translation>Geben Sie Ihre PIN am Kartenleser ein.</translation>
    </message>
    <message>
        <source>Current PIN</source>
        <translation>Aktuelle PIN</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <source>This PIN is too long for the card.</source>
        <translation>Diese PIN ist für die Karte zu lang.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
</TS>
