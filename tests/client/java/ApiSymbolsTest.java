import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import org.junit.Test;

/** The library exports every native of API under its plain name, and nothing else of its own. */
public class ApiSymbolsTest {
  private static Set<String> exported() throws Exception {
    Process p = new ProcessBuilder("nm", "-D", "--defined-only", TestSupport.env("GVB_JAVA_LIBRARY"))
                    .redirectErrorStream(true).start();
    Set<String> names = new TreeSet<>();
    try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line; (line = r.readLine()) != null;) {
        String[] words = line.trim().split("\\s+");
        if (words.length == 3) names.add(words[2]);
      }
    }
    assertTrue("nm ended", p.waitFor(60, TimeUnit.SECONDS));
    assertEquals("nm's status", 0, p.exitValue());
    return names;
  }

  @Test
  public void everyNativeHasItsPlainSymbolAndNothingElseIsExported() throws Exception {
    Set<String> wanted = new TreeSet<>();
    for (Method m : API.class.getDeclaredMethods())
      if (Modifier.isNative(m.getModifiers())) wanted.add("Java_com_tuvo_gvb_client_API_" + m.getName());
    assertTrue("API declares natives", wanted.size() >= 66);
    Set<String> names = exported();
    Set<String> missing = new TreeSet<>(wanted);
    missing.removeAll(names);
    assertEquals("natives without a symbol", Set.of(), missing);
    Set<String> extra = new TreeSet<>(names);
    extra.removeAll(wanted);
    extra.remove("jni_assert_failed");
    extra.remove("JNI_OnLoad");
    assertEquals("other exported symbols", Set.of(), extra);
  }
}
