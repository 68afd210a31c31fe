<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>AgentApp</name>
    <message>
        <source>About...</source>
        <translation>About...</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Active connections</source>
        <translation>Active connections</translation>
    </message>
    <message>
        <source>Smart card module %1 does not respond.</source>
        <translation>The smart card module %1 does not respond. Its cards cannot be used until it answers again; remove and insert the card or reader.</translation>
    </message>
    <message>
        <source>Smart card module %1 responds again.</source>
        <translation>The smart card module %1 responds again.</translation>
    </message>
    <message>
        <source>Trusted servers...</source>
        <translation>Trusted servers...</translation>
    </message>
    <message>
        <source>Quorvane is connected</source>
        <translation>Quorvane is connected</translation>
    </message>
    <message>
        <source>%1 (%2) can now use your smart cards. quorvane --status lists the connections, quorvane --quit ends them.</source>
        <translation>%1 (%2) can now use your smart cards. quorvane --status lists the connections, quorvane --quit ends them.</translation>
    </message>
</context>
<context>
    <name>ConsentDialog</name>
    <message>
        <source>Quorvane: allow a new server?</source>
        <translation>Quorvane: allow a new server?</translation>
    </message>
    <message>
        <source>A web page asks Quorvane to connect to this server:</source>
        <translation>A web page asks Quorvane to connect to this server:</translation>
    </message>
    <message>
        <source>Port %1</source>
        <translation>Port %1</translation>
    </message>
    <message>
        <source>Protocol: %1</source>
        <translation>Protocol: %1</translation>
    </message>
    <message>
        <source>It will be able to manage your smart cards.</source>
        <translation>It will be able to manage your smart cards.</translation>
    </message>
    <message>
        <source>It will be able to ask you to sign.</source>
        <translation>It will be able to ask you to sign.</translation>
    </message>
    <message>
        <source>Without an answer within %1 minutes the connection is refused.</source>
        <translation>Without an answer within %1 minutes the connection is refused.</translation>
    </message>
    <message>
        <source>Allow once</source>
        <translation>Allow once</translation>
    </message>
    <message>
        <source>Always allow this server</source>
        <translation>Always allow this server</translation>
    </message>
    <message>
        <source>Deny</source>
        <translation>Deny</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>Allow</translation>
    </message>
    <message>
        <source>Quorvane: remember this server?</source>
        <translation>Quorvane: remember this server?</translation>
    </message>
    <message>
        <source>Connect to %1 for %2 from now on without asking?
You can remove it under Trusted servers in the tray menu.</source>
        <translation>Connect to %1 for %2 from now on without asking?
You can remove it under Trusted servers in the tray menu.</translation>
    </message>
    <message>
        <source>Only this time</source>
        <translation>Only this time</translation>
    </message>
</context>
<context>
    <name>TrustedServersDialog</name>
    <message>
        <source>Quorvane: trusted servers</source>
        <translation>Quorvane: trusted servers</translation>
    </message>
    <message>
        <source>These servers may connect without asking first:</source>
        <translation>These servers may connect without asking first:</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>No trusted servers</source>
        <translation>No trusted servers</translation>
    </message>
</context>
<context>
    <name>AboutDialog</name>
    <message>
        <source>About title</source>
        <translation>About Quorvane</translation>
    </message>
    <message>
        <source>About copyright</source>
        <translation>Copyright © 2026 The Quorvane developers</translation>
    </message>
    <message>
        <source>About version version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>About text</source>
        <translation>Lets web applications reach the smart cards of this computer, with your consent.</translation>
    </message>
</context>
<context>
    <name>ActiveConnectionsDialog</name>
    <message>
        <source>Active connections</source>
        <translation>Active connections</translation>
    </message>
    <message>
        <source>Url</source>
        <translation>Server address</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Protocol</translation>
    </message>
    <message>
        <source>Task</source>
        <translation>Task</translation>
    </message>
    <message>
        <source>Close connection</source>
        <translation>Close connection</translation>
    </message>
    <message>
        <source>Close all connections</source>
        <translation>Close all connections</translation>
    </message>
    <message>
        <source>Operation error</source>
        <translation>Cannot close a connection</translation>
    </message>
    <message>
        <source>None connection selected</source>
        <translation>No connection is selected.</translation>
    </message>
    <message>
        <source>Select connection from table</source>
        <translation>Select a connection in the table first.</translation>
    </message>
</context>
<context>
    <name>PinDialog</name>
    <message>
        <source>Quorvane: sign with your smart card</source>
        <translation>Quorvane: sign with your smart card</translation>
    </message>
    <message>
        <source>Card %1, number %2</source>
        <translation>Card %1, number %2</translation>
    </message>
    <message>
        <source>Card number %1</source>
        <translation>Card number %1</translation>
    </message>
    <message>
        <source>Certificate holder: %1</source>
        <translation>Certificate holder: %1</translation>
    </message>
    <message>
        <source>Your PIN will make %1 signatures.</source>
        <translation>Your PIN will make %1 signatures.</translation>
    </message>
    <message>
        <source>Enter your PIN on the reader.</source>
        <translation>Enter your PIN on the reader.</translation>
    </message>
    <message>
        <source>Current PIN</source>
        <translation>Current PIN</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <source>This PIN is too long for the card.</source>
        <translation>This PIN is too long for the card.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
</TS>
