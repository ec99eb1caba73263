// Found only through ZRII_CLASSPATH.
public class Helper {
  public static int value() {
    return 5;
  }
}
