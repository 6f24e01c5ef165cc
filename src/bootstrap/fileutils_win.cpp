// Platform twin; filled in by the platform layer.
