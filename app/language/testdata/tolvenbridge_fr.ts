<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The language tests' own catalogue: a few texts translated, so that a
     binding can be seen to follow a change of language. -->
<TS version="2.1" language="fr">
<context>
    <name>Document</name>
    <message>
        <source>Hello</source>
        <translation>Bonjour</translation>
    </message>
</context>
<context>
    <name>tolvenbridge::app::Fixture</name>
    <message>
        <source>Our room</source>
        <translation>Notre salle</translation>
    </message>
</context>
</TS>
