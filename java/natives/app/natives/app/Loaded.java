package natives.app;

/**
 * Defined over and over by fresh class loaders: every definition is a first
 * load of its own. Nothing else may refer to this class by type, so that the
 * application class loader never loads it.
 */
public class Loaded {
    public static int value() {
        return 1;
    }
}
