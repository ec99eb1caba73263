// A main of the int form only, which the loader does not take for a main.
public class IntMain {
  public static int main(String[] args) {
    return 7;
  }
}
