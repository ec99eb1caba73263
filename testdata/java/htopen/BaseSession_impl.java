package htopen;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.jar.JarFile;

// The tests' own interface class: what the loader calls to find the class of a program.
public class BaseSession_impl {
  // The Main-Class of the jar's manifest, loaded from the jar.
  public static Class<?> LoadJar(String jar) throws Exception {
    String main;
    try (JarFile file = new JarFile(jar)) {
      main = file.getManifest().getMainAttributes().getValue("Main-Class");
    }
    URLClassLoader loader = new URLClassLoader(new URL[] {new File(jar).toURI().toURL()});
    return loader.loadClass(main);
  }

  // The named class, looked for in the given directories in order.
  public static Class<?> CustomLoadClass(String[] entries, String name) throws Exception {
    URL[] urls = new URL[entries.length];
    for (int i = 0; i < entries.length; ++i) urls[i] = new File(entries[i]).toURI().toURL();
    return new URLClassLoader(urls).loadClass(name);
  }
}
