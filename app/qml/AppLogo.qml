import QtQuick

// The program's animated logo: the duck walks on the spot while running and
// hops once for every tap, from wherever it is in the air.
Item {
    id: logo

    property bool running: visible
    property real hop: 0

    implicitWidth: 220
    implicitHeight: 220

    SequentialAnimation {
        id: hopping
        objectName: "hopping"
        NumberAnimation { target: logo; property: "hop"; to: -18; duration: 140; easing.type: Easing.OutQuad }
        NumberAnimation { target: logo; property: "hop"; to: 0; duration: 360; easing.type: Easing.OutBounce }
    }

    TapHandler {
        onTapped: hopping.restart()
    }

    AnimatedImage {
        objectName: "picture"
        anchors.fill: parent
        anchors.topMargin: logo.hop
        anchors.bottomMargin: -logo.hop
        source: "qrc:/tolvenbridge/tolvenbridge.gif"
        fillMode: Image.PreserveAspectFit
        playing: logo.running
        smooth: true
        mipmap: true
    }
}
