package com.tovalinex.reload.jvmti;

import java.lang.instrument.ClassDefinition;
import java.lang.instrument.ClassFileTransformer;
import java.lang.instrument.Instrumentation;
import java.security.ProtectionDomain;
import java.util.jar.JarFile;

/**
 * A compatible Java side that implements java.lang.instrument.Instrumentation,
 * as a real one may: its class loads only where the JVM has the
 * java.instrument module. Its premain does nothing and transform keeps every
 * class as it is; the Instrumentation methods are not called here.
 */
public class MinimalInstrumentation implements Instrumentation {
    public MinimalInstrumentation() {
    }

    public void loadClassAndCallPremain(String premainClass, String options, String jarPath) {
    }

    public byte[] transform(ClassLoader loader, String name, Class<?> classBeingRedefined,
                            ProtectionDomain protectionDomain, byte[] classFile) {
        return null;
    }

    @Override
    public void addTransformer(ClassFileTransformer transformer, boolean canRetransform) {
        throw new UnsupportedOperationException();
    }

    @Override
    public void addTransformer(ClassFileTransformer transformer) {
        throw new UnsupportedOperationException();
    }

    @Override
    public boolean removeTransformer(ClassFileTransformer transformer) {
        return false;
    }

    @Override
    public boolean isRetransformClassesSupported() {
        return false;
    }

    @Override
    public void retransformClasses(Class<?>... classes) {
        throw new UnsupportedOperationException();
    }

    @Override
    public boolean isRedefineClassesSupported() {
        return false;
    }

    @Override
    public void redefineClasses(ClassDefinition... definitions) {
        throw new UnsupportedOperationException();
    }

    @Override
    public boolean isModifiableClass(Class<?> theClass) {
        return false;
    }

    @Override
    @SuppressWarnings("rawtypes")
    public Class[] getAllLoadedClasses() {
        return new Class[0];
    }

    @Override
    @SuppressWarnings("rawtypes")
    public Class[] getInitiatedClasses(ClassLoader loader) {
        return new Class[0];
    }

    @Override
    public long getObjectSize(Object objectToSize) {
        return 0;
    }

    @Override
    public void appendToBootstrapClassLoaderSearch(JarFile jarfile) {
        throw new UnsupportedOperationException();
    }

    @Override
    public void appendToSystemClassLoaderSearch(JarFile jarfile) {
        throw new UnsupportedOperationException();
    }

    @Override
    public boolean isNativeMethodPrefixSupported() {
        return false;
    }

    @Override
    public void setNativeMethodPrefix(ClassFileTransformer transformer, String prefix) {
        throw new UnsupportedOperationException();
    }
}
