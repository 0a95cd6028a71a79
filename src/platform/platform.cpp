// Anchors the platform library; backends live beside their interfaces.
