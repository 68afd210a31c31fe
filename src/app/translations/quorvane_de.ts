<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>AgentApp</name>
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
    <message>
        <source>Trusted servers...</source>
        <translation>Vertrauenswürdige Server...</translation>
    </message>
    <message>
        <source>Quorvane is connected</source>
        <translation>Quorvane ist verbunden</translation>
    </message>
    <message>
        <source>%1 (%2) can now use your smart cards. quorvane --status lists the connections, quorvane --quit ends them.</source>
        <translation>%1 (%2) kann jetzt Ihre Smartcards verwenden. quorvane --status zeigt die Verbindungen, quorvane --quit beendet sie.</translation>
    </message>
</context>
<context>
    <name>ConsentDialog</name>
    <message>
        <source>Quorvane: allow a new server?</source>
        <translation>Quorvane: neuen Server zulassen?</translation>
    </message>
    <message>
        <source>A web page asks Quorvane to connect to this server:</source>
        <translation>Eine Webseite bittet Quorvane, sich mit diesem Server zu verbinden:</translation>
    </message>
    <message>
        <source>Port %1</source>
        <translation>Port %1</translation>
    </message>
    <message>
        <source>Protocol: %1</source>
        <translation>Protokoll: %1</translation>
    </message>
    <message>
        <source>It will be able to manage your smart cards.</source>
        <translation>Er kann dann Ihre Smartcards verwalten.</translation>
    </message>
    <message>
        <source>It will be able to ask you to sign.</source>
        <translation>Er kann Sie dann um Signaturen bitten.</translation>
    </message>
    <message>
        <source>Without an answer within %1 minutes the connection is refused.</source>
        <translation>Ohne Antwort innerhalb von %1 Minuten wird die Verbindung abgelehnt.</translation>
    </message>
    <message>
        <source>Allow once</source>
        <translation>Einmal erlauben</translation>
    </message>
    <message>
        <source>Always allow this server</source>
        <translation>Diesen Server immer erlauben</translation>
    </message>
    <message>
        <source>Deny</source>
        <translation>Ablehnen</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>Erlauben</translation>
    </message>
    <message>
        <source>Quorvane: remember this server?</source>
        <translation>Quorvane: diesen Server merken?</translation>
    </message>
    <message>
        <source>Connect to %1 for %2 from now on without asking?
You can remove it under Trusted servers in the tray menu.</source>
        <translation>Von nun an ohne Nachfrage mit %1 für %2 verbinden?
Sie können ihn im Menü des Symbols unter „Vertrauenswürdige Server“ wieder entfernen.</translation>
    </message>
    <message>
        <source>Only this time</source>
        <translation>Nur dieses Mal</translation>
    </message>
</context>
<context>
    <name>TrustedServersDialog</name>
    <message>
        <source>Quorvane: trusted servers</source>
        <translation>Quorvane: vertrauenswürdige Server</translation>
    </message>
    <message>
        <source>These servers may connect without asking first:</source>
        <translation>Diese Server dürfen sich ohne Rückfrage verbinden:</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Entfernen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>No trusted servers</source>
        <translation>Keine vertrauenswürdigen Server</translation>
    </message>
</context>
<context>
    <name>AboutDialog</name>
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
    <name>ActiveConnectionsDialog</name>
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
    <name>PinDialog</name>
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
