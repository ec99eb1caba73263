// The Main-Class of the test jar.
public class JarProg {
  public static int answer() {
    return 17;
  }
}
