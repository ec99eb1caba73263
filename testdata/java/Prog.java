// A program run through the loader; each method answers what the tests ask of it.
public class Prog {
  private static int last = -1;

  public static void main(String[] args) {
    last = args.length;
  }

  public static int answer() {
    return 42;
  }

  public static int last() {
    return last;
  }

  // Only the int form: called with its value returned.
  public static int count(String[] args) {
    return 100 + args.length;
  }

  public static int property(String[] args) {
    return args.length == 1 && args[0].equals(System.getProperty("name")) ? 1 : 0;
  }

  public static int classPath(String[] args) {
    return args.length == 1 && args[0].equals(System.getProperty("java.class.path")) ? 1 : 0;
  }

  public static int helper() {
    return Helper.value();
  }

  public static void boom(String[] args) {
    throw new IllegalStateException("boom");
  }

  public static int getUnloadOption() {
    return 0;
  }

  // Heap in use after a collection, in KiB.
  public static int usedHeap() {
    Runtime r = Runtime.getRuntime();
    r.gc();
    r.gc();
    return (int) ((r.totalMemory() - r.freeMemory()) / 1024);
  }
}
